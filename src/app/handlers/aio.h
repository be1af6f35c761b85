#pragma once
// POST /inference: transcription and diarization of one upload, in parallel
// unless the form asks for force_sequential, merged into a speaker-labelled
// transcript. Both engine calls run on the blocking pool.

#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "src/engines/diarizer/error.h"
#include "src/app/app_state.h"
#include "src/http/http_types.h"
#include "src/engines/transcriber/error.h"

namespace orvella::handlers {

// The endpoint's failure: the first failing engine's error, transcription first.
struct InferenceError {
  std::variant<transcriber::TranscriberError, diarizer::DiarizerError> cause;

  // "Transcription error: {}" or "Diarization error: {}" around the engine error's text.
  std::string to_string() const;
  // The wrapped engine error's kind, so status_for applies to it.
  int kind() const;
};

boost::asio::awaitable<http::Response> inference(const AppState& state, http::RequestContext& context);

}  // namespace orvella::handlers
