/*
 * Answers every request routed here with the same 404 JSON body, whatever the request holds.
 */
#include "src/app/handlers/not_found.h"

#include <nlohmann/json.hpp>

#include "src/app/handlers/json_response.h"

namespace orvella::handlers {

boost::asio::awaitable<http::Response> not_found(http::RequestContext&) {
  // Built once on the first call and then reused; ordered_json keeps "error" ahead of "message" in
  // the text.
  static const std::string body = [] {
    nlohmann::ordered_json json;
    json["error"] = "Not Found";
    json["message"] = "The requested endpoint does not exist";
    return compact_json(json);
  }();
  co_return json_response(boost::beast::http::status::not_found, body);
}

}  // namespace orvella::handlers
