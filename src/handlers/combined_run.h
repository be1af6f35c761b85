#pragma once
// Transcription and diarization of one uploaded file, both on the blocking
// pool: in parallel (transcription started first), or one after the other
// with diarization skipped when the transcription failed. Used by
// POST /inference and by the transcription API's diarized_json answer.

#include <filesystem>
#include <string>
#include <utility>  // before Boost.Asio's awaitable, which needs std::exchange
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "src/diarizer/error.h"
#include "src/diarizer/result.h"
#include "src/http_types.h"
#include "src/transcriber/error.h"
#include "src/transcriber/result.h"

namespace orvella::handlers {

// The combined run's failure: the first failing engine's error, transcription
// first (when both fail, only the transcription's is reported).
struct InferenceError {
  std::variant<transcriber::TranscriberError, diarizer::DiarizerError> cause;

  // "Transcription error: {}" or "Diarization error: {}" around the engine error's text.
  std::string to_string() const;
  // The wrapped engine error's kind, so status_for applies to it.
  int kind() const;
};

struct CombinedRunOptions {
  bool word_timestamps = false;  // passed to the transcription engine
  bool persist_model = false;    // passed to both engines
  bool sequential = false;
};

struct CombinedResults {
  transcriber::TranscriptionResult transcription;
  diarizer::DiarizationResult diarization;
};

struct CombinedOutcome {
  Result<CombinedResults, InferenceError> results;
  double elapsed_seconds = 0.0;  // from the first engine start to the last end, unrounded
};

// Runs both engines on `input`, which must stay on disk until this returns.
// A task that ends by an exception counts as its engine's processing failure
// ("task failed: ..."). Logs nothing itself: callers say which mode they run.
boost::asio::awaitable<CombinedOutcome> run_transcription_and_diarization(http::RequestContext& context,
                                                                          const std::filesystem::path& input,
                                                                          CombinedRunOptions options);

}  // namespace orvella::handlers
