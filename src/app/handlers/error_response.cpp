#include "src/app/handlers/error_response.h"

#include <nlohmann/json.hpp>

#include "src/app/handlers/json_response.h"
#include "common/json_text.h"

namespace orvella::handlers {

using boost::beast::http::status;

std::string to_json(const ErrorResponse& body) {
  nlohmann::ordered_json json;
  json["error"] = body.error;
  json["message"] = body.message;
  return compact_json(json);
}

http::Response error_response(status code, std::string_view reason, std::string_view message) {
  return json_response(code, to_json({std::string(reason), std::string(message)}));
}

StatusAndReason status_for(EngineErrorKind kind) {
  switch (kind) {
    case EngineErrorKind::ModelNotFound:
    case EngineErrorKind::ModelLoadError:
      return {status::service_unavailable, "Service Unavailable"};
    case EngineErrorKind::AudioLoadError:
    case EngineErrorKind::FFmpegError:
      return {status::bad_request, "Bad Request"};
    case EngineErrorKind::ProcessingError:
    case EngineErrorKind::IoError:
      return {status::internal_server_error, "Internal Server Error"};
  }
  return {status::internal_server_error, "Internal Server Error"};
}

}  // namespace orvella::handlers
