#pragma once
// POST /inference: transcription and diarization of one upload, in parallel
// unless the form asks for force_sequential, merged into a speaker-labelled
// transcript. Both engine calls run on the blocking pool (the upload
// pipeline's work), awaited without blocking a thread.

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "src/app/app_state.h"
#include "src/engines/engine_error.h"
#include "src/http/http_types.h"

namespace orvella::handlers {

// The endpoint's failure: the first failing engine's error, transcription first.
struct InferenceError {
  EngineError cause;  // status_for applies to it

  // "Transcription error: {}" or "Diarization error: {}" around the engine error's text.
  std::string to_string() const;
};

boost::asio::awaitable<http::Response> inference(const AppState& state, http::RequestContext& context);

}  // namespace orvella::handlers
