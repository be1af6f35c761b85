#pragma once
// GET /v1/models: the transcription model, in OpenAI's model-list shape, so
// that clients that look up models before transcribing find one.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "src/app/app_state.h"
#include "src/http/http_types.h"

namespace orvella::handlers {

// "created" is the modification time of the recognizer's folder (0 when it is missing).
boost::asio::awaitable<http::Response> openai_models(const AppState& state, http::RequestContext& context);

}  // namespace orvella::handlers
