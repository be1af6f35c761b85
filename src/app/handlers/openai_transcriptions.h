#pragma once
// POST /v1/audio/transcriptions: the transcription API of OpenAI's clients.
// One upload in, its transcript out as json, text, srt, vtt, verbose_json or
// diarized_json (transcription and diarization combined as on
// POST /inference); failures in OpenAI's error shape.
//
// Its clients cannot ask to keep a model and call again and again, so the
// models this endpoint uses stay loaded after each call.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "src/app/app_state.h"
#include "src/http/http_types.h"

namespace orvella::handlers {

boost::asio::awaitable<http::Response> openai_transcriptions(const AppState& state, http::RequestContext& context);

}  // namespace orvella::handlers
