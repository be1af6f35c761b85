/*
 * Builds the JSON error answers. Every failure body has the keys error and message in that order,
 * and an engine error takes its status from status_for's table, plus a Retry-After header when the
 * server is overloaded.
 */
#include "src/app/handlers/error_response.h"

#include <nlohmann/json.hpp>

#include "src/app/handlers/json_response.h"
#include "common/json_text.h"

namespace orvella::handlers {

using boost::beast::http::status;

std::string to_json(const ErrorResponse& body) {
  // ordered_json keeps error before message, the order clients see.
  nlohmann::ordered_json json;
  json["error"] = body.error;
  json["message"] = body.message;
  return compact_json(json);
}

http::Response error_response(status code, std::string_view reason, std::string_view message) {
  return json_response(code, to_json({std::string(reason), std::string(message)}));
}

StatusAndReason status_for(EngineError::Kind kind) {
  using Kind = EngineError::Kind;
  switch (kind) {
    case Kind::ModelNotFound:
    case Kind::ModelLoadError:
      return {status::service_unavailable, "Service Unavailable"};
    case Kind::AudioLoadError:
    case Kind::FFmpegError:
      return {status::bad_request, "Bad Request"};
    case Kind::ProcessingError:
    case Kind::IoError:
    case Kind::Canceled:  // nobody reads it; answered as the I/O error it reads as
      return {status::internal_server_error, "Internal Server Error"};
    case Kind::Overloaded:
      return {status::service_unavailable, "Service Unavailable"};
  }
  // Reached only for a kind outside the listed ones, which is answered as a 500.
  return {status::internal_server_error, "Internal Server Error"};
}

http::Response engine_error_response(const EngineError& error, std::string_view message) {
  // For example, an Overloaded error becomes 503 Service Unavailable with Retry-After: 10.
  const StatusAndReason s = status_for(error);
  auto response = error_response(s.status, s.reason, message);
  set_retry_after(response, error);
  return response;
}

void set_retry_after(http::Response& response, const EngineError& error) {
  // Only Overloaded gets the header; every other kind leaves the response untouched.
  if (error.kind == EngineError::Kind::Overloaded)
    response.set(boost::beast::http::field::retry_after, std::to_string(RETRY_AFTER_SECONDS));
}

http::Response bad_request(std::string_view message) {
  return error_response(boost::beast::http::status::bad_request, "Bad Request", message);
}

}  // namespace orvella::handlers
