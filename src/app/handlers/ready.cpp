/*
 * Answers readiness from missing_for_service: an empty list gives 200, any entry gives 503 naming
 * what is missing.
 */
#include "src/app/handlers/ready.h"

#include <nlohmann/json.hpp>

#include "src/app/handlers/json_response.h"
#include "src/app/readiness.h"

namespace orvella::handlers {

boost::asio::awaitable<http::Response> ready(const AppState& state, http::RequestContext&) {
  const auto missing = missing_for_service(state);
  // ordered_json keeps "status" ahead of "missing" in the body.
  nlohmann::ordered_json json;
  if (missing.empty()) {
    json["status"] = "ready";
    co_return json_response(boost::beast::http::status::ok, compact_json(json));
  }
  json["status"] = "not ready";
  json["missing"] = missing;
  co_return json_response(boost::beast::http::status::service_unavailable, compact_json(json));
}

}  // namespace orvella::handlers
