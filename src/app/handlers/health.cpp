/*
 * Answers GET / and GET /health with a fixed JSON status body.
 */
#include "src/app/handlers/health.h"

#include <nlohmann/json.hpp>

#include "src/app/handlers/json_response.h"

namespace orvella::handlers {

boost::asio::awaitable<http::Response> health(http::RequestContext&) {
  // The body is serialised once, on the first call, into a function-local static and reused by
  // every later call.
  static const std::string body = [] {
    nlohmann::ordered_json json;
    json["status"] = "healthy";
    json["service"] = "Orvella API by Brindlewick";
    json["version"] = "0.0.3";
    return compact_json(json);
  }();
  co_return json_response(boost::beast::http::status::ok, body);
}

}  // namespace orvella::handlers
