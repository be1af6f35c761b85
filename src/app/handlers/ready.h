#pragma once
// GET /ready: whether the upload endpoints can work now (readiness, where
// /health is liveness).

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "src/app/app_state.h"
#include "src/http/http_types.h"

namespace orvella::handlers {

// 200 {"status":"ready"} when nothing is missing (src/app/readiness.h); otherwise
// 503 {"status":"not ready","missing":[...]}. Both application/json. The
// files are checked on every request, so the answer follows models fetched
// after start-up.
boost::asio::awaitable<http::Response> ready(const AppState& state, http::RequestContext& context);

}  // namespace orvella::handlers
