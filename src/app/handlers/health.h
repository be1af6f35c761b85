#pragma once
// GET / and GET /health: reports only that the process is up.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "src/http/http_types.h"

namespace orvella::handlers {

// 200, application/json: {"status":"healthy","service":"Orvella API by Brindlewick","version":"0.0.3"}
boost::asio::awaitable<http::Response> health(http::RequestContext& context);

}  // namespace orvella::handlers
