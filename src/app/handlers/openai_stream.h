#pragma once
// The streamed answer of POST /v1/audio/transcriptions (stream=true): text
// deltas as chunks are recognised, segments with speakers for diarized_json,
// then the done event (src/app/openai/stream_events.h).
//
// The stream starts with the first event, or after KEEP_ALIVE_INTERVAL of
// silence, whichever comes first: a failure before that (unreadable audio,
// say) is still answered with its status and OpenAI's error body, a failure
// after it as an error event that ends the stream. While nothing else is
// sent, a comment line goes out every KEEP_ALIVE_INTERVAL. A client that
// leaves, or stops reading, stops the work.

#include <chrono>
#include <string_view>
#include <utility>  // before Boost.Asio's awaitable, which needs std::exchange

#include <boost/asio/awaitable.hpp>

#include "src/app/app_state.h"
#include "src/app/handlers/upload.h"
#include "src/app/openai/transcription_request.h"
#include "src/engines/diarizer/options.h"
#include "src/http/http_types.h"

namespace orvella::handlers {

// The log target of /v1/audio/transcriptions, streamed or not.
inline constexpr std::string_view OPENAI_TRANSCRIPTIONS_TARGET = "orvella::handlers::openai_transcriptions";

inline constexpr std::chrono::seconds KEEP_ALIVE_INTERVAL{15};

boost::asio::awaitable<http::Response> stream_transcription(const AppState& state, http::RequestContext& context,
                                                            const ReceivedUpload& upload,
                                                            const openai::TranscriptionRequest& request,
                                                            const diarizer::DiarizationOptions& hints = {});

}  // namespace orvella::handlers
