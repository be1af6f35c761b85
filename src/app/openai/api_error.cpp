/*
 * Builds OpenAI-shaped error bodies, choosing the type string from the status.
 */
#include "src/app/openai/api_error.h"

namespace orvella::openai {

// Any status below 500, including 1xx–3xx, is reported as a client error: 413 gives
// invalid_request_error and 503 gives server_error.
std::string_view error_type(unsigned status) { return status < 500 ? "invalid_request_error" : "server_error"; }

nlohmann::ordered_json to_json(const ApiError& error) {
  nlohmann::ordered_json body;
  body["message"] = error.message;
  body["type"] = error_type(error.status);
  // param and code are always present as keys, null when unset, so the ordered body always has all
  // four keys in the same order.
  body["param"] = error.param ? nlohmann::ordered_json(*error.param) : nlohmann::ordered_json(nullptr);
  body["code"] = error.code ? nlohmann::ordered_json(*error.code) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json j;
  j["error"] = std::move(body);
  return j;
}

}  // namespace orvella::openai
