#pragma once
// Transcription and diarization of one uploaded file, both on the blocking
// pool and awaited without blocking a thread: in parallel (transcription
// started first), or one after the other with diarization skipped when the
// transcription failed. Used by POST /inference and by the transcription
// API's diarized_json answer; the calls and the failure rule are those of
// src/app/engine_pair.h, which streams and jobs run their own way.

#include <filesystem>
#include <utility>  // before Boost.Asio's awaitable, which needs std::exchange

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "src/app/app_state.h"
#include "src/app/engine_pair.h"
#include "src/app/handlers/upload_endpoint.h"
#include "src/engines/diarizer/options.h"

namespace orvella::handlers {

struct CombinedRunOptions {
  bool word_timestamps = false;  // passed to the transcription engine
  bool persist_model = false;    // passed to both engines
  bool sequential = false;
};

// No speaker hints: the diarization engine's own rule alone.
inline const diarizer::DiarizationOptions NO_DIARIZATION_OPTIONS{};

struct CombinedOutcome {
  Result<CombinedResults, InferenceError> results;
  double elapsed_seconds = 0.0;  // from the first engine start to the last end, unrounded
};

// Runs both engines on `input`, which must stay on disk until this returns,
// with the request's stop token; `diarization` goes to the diarization
// engine (and must live until this returns, like `input`). Counts both
// engines' usage in the metrics. Logs nothing itself: callers say which mode
// they run.
boost::asio::awaitable<CombinedOutcome> run_transcription_and_diarization(const AppState& state, EndpointRun& run,
                                                                          const std::filesystem::path& input,
                                                                          CombinedRunOptions options,
                                                                          const diarizer::DiarizationOptions& diarization =
                                                                              NO_DIARIZATION_OPTIONS);

}  // namespace orvella::handlers
