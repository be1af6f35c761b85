#pragma once
// POST /diarize: one upload in, who spoke when (or an error answer) out.
// The upload pipeline (upload_endpoint.h) with this endpoint's fields, log
// lines and engine call.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "src/app/app_state.h"
#include "src/http/http_types.h"

namespace orvella::handlers {

boost::asio::awaitable<http::Response> diarize(const AppState& state, http::RequestContext& context);

}  // namespace orvella::handlers
