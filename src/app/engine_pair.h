#pragma once
// One file's run of both engines, as POST /inference, the transcription API's
// diarized_json answer (whole or streamed) and inference jobs do it: each
// engine's call with the same inputs and the same rule for a call that ends
// by an exception, and one rule for which failure the run reports. Where the
// calls run and how they are awaited is the caller's (the request's blocking
// pool, a stream's event loop, a job worker's thread).

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/log.h"
#include "common/result.h"
#include "src/engines/diarizer/engine.h"
#include "src/engines/diarizer/options.h"
#include "src/engines/engine_error.h"
#include "src/engines/transcriber/chunk_observer.h"
#include "src/engines/transcriber/engine.h"

namespace orvella {

using TranscriptionOutcome = Result<transcriber::TranscriptionResult, EngineError>;
using DiarizationOutcome = Result<diarizer::DiarizationResult, EngineError>;

// The run's failure: the first failing engine's error, transcription first
// (when both fail, only the transcription's is reported).
struct InferenceError {
  EngineError cause;  // status_for applies to it

  // "Transcription error: {}" or "Diarization error: {}" around the engine error's text.
  std::string to_string() const;
};

struct CombinedResults {
  transcriber::TranscriptionResult transcription;
  diarizer::DiarizationResult diarization;
};

// A call that ended by an exception instead of returning: the engine's
// processing failure, "task failed: <what>".
EngineError task_failure(Engine engine, std::exception_ptr failure);

// Both engines on one file. The calls may run on any threads, at the same
// time; `input` must stay on disk until both have returned.
struct EnginePair {
  std::shared_ptr<transcriber::TranscriberEngine> transcriber;
  std::shared_ptr<diarizer::DiarizerEngine> diarizer;
  std::filesystem::path input;
  bool word_timestamps = false;  // for the transcription
  bool persist_model = false;    // for both
  std::stop_token stop = {};
  const log::Span* span = nullptr;
  diarizer::DiarizationOptions hints = {};

  // Never throw: an escaping exception is returned as task_failure. The
  // observer (which must outlive the call) hears of every chunk.
  TranscriptionOutcome transcribe(transcriber::ChunkObserver* observer = nullptr) const;
  DiarizationOutcome diarize() const;
};

// The results of both, or the run's failure. `diarized` is empty when the
// diarization was not run because the transcription failed.
Result<CombinedResults, InferenceError> combine(TranscriptionOutcome transcribed,
                                                std::optional<DiarizationOutcome> diarized);

}  // namespace orvella
