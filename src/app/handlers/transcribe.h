#pragma once
// POST /transcribe: one upload in, its transcription (or an error answer) out.
// The upload pipeline (upload_endpoint.h) with this endpoint's fields, log
// lines and engine call.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "src/app/app_state.h"
#include "src/http/http_types.h"

namespace orvella::handlers {

boost::asio::awaitable<http::Response> transcribe(const AppState& state, http::RequestContext& context);

}  // namespace orvella::handlers
