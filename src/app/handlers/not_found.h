#pragma once
// The fallback for every path the router does not know, whatever the method.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "src/http/http_types.h"

namespace orvella::handlers {

// 404, application/json: {"error":"Not Found","message":"The requested endpoint does not exist"}
boost::asio::awaitable<http::Response> not_found(http::RequestContext& context);

}  // namespace orvella::handlers
