#pragma once
// GET /v1/realtime: a live transcription session over a WebSocket, OpenAI's
// realtime transcription protocol (src/app/realtime/session.h).
//
// Before the upgrade (answers in OpenAI's error shape):
//   426 websocket_required    the request is not a WebSocket upgrade
//   400 invalid_value         ?intent= other than "transcription" (param "intent")
//   403 origin_not_allowed    a browser page of an origin neither this server's
//                             own nor one --cors-origin allows
//   429 too_many_sessions     --max-realtime-sessions are open
// The API key is checked before (access/api_key_layer.h), from the
// Authorization header or, for browsers, the subprotocol
// "openai-insecure-api-key.KEY" beside "realtime". A client that offers the
// subprotocol "realtime" gets it; the one with the key is never echoed.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/app/app_state.h"
#include "src/http/http_types.h"

namespace orvella::handlers {

inline constexpr std::string_view REALTIME_PATH = "/v1/realtime";

http::Handler realtime(std::shared_ptr<const AppState> state, std::vector<std::string> cors_origins);

}  // namespace orvella::handlers
