#pragma once
// GET /ready: whether the upload endpoints can work now (readiness, where
// /health is liveness).

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "src/http_types.h"

namespace orvella::handlers {

// 200 {"status":"ready"} when nothing is missing (src/readiness.h); otherwise
// 503 {"status":"not ready","missing":[...]}. Both application/json. The
// files are checked on every request, so the answer follows models fetched
// after start-up.
boost::asio::awaitable<http::Response> ready(http::RequestContext& context);

}  // namespace orvella::handlers
