/*
 * Reports readiness from missing_for_service: 200 with status ready when that list is empty,
 * otherwise 503 with the list under missing.
 */
#include "src/handlers/ready.h"

#include <nlohmann/json.hpp>

#include "src/app_state.h"
#include "src/handlers/json_response.h"
#include "src/readiness.h"

namespace orvella::handlers {

boost::asio::awaitable<http::Response> ready(http::RequestContext& context) {
  const auto missing = missing_for_service(*context.state);
  // ordered_json keeps status before missing in the serialized body.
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
