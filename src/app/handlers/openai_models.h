#pragma once
// GET /v1/models: the transcription model, in OpenAI's model-list shape, so
// that clients that look up models before transcribing find one.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "src/app/app_state.h"
#include "src/http/http_types.h"

namespace orvella::handlers {

// "created" is the modification time of the recognizer's folder (0 when it is missing).
boost::asio::awaitable<http::Response> openai_models(const AppState& state, http::RequestContext& context);

// GET /v1/models/{id}: the model when id (percent-decoded) is its name, else
// 404 in OpenAI's error shape with code "model_not_found".
boost::asio::awaitable<http::Response> openai_model(const AppState& state, http::RequestContext& context);

inline constexpr std::string_view OPENAI_MODELS_PREFIX = "/v1/models/";

// %XX escapes decoded; nullopt for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace orvella::handlers
