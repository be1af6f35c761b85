/*
 * Runs each engine's call for one file so that an exception escaping the call becomes that
 * engine's ProcessingError, then folds both outcomes into one result. The order of checks is
 * fixed: a failed transcription, then a diarization that never ran, then a failed diarization.
 * Callers choose the threads and how the calls are awaited; these functions only convert and
 * combine the outcomes.
 */
#include "src/app/engine_pair.h"

#include <utility>

#include <fmt/format.h>

namespace orvella {

std::string InferenceError::to_string() const {
  const auto* wrapper = cause.engine == Engine::Transcriber ? "Transcription error: " : "Diarization error: ";
  return fmt::format("{}{}", wrapper, cause.to_string());
}

// Rethrowing is the only way to read an exception_ptr. A std::exception contributes its what()
// text; anything else gets a fixed text.
EngineError task_failure(Engine engine, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return {engine, EngineError::Kind::ProcessingError, fmt::format("task failed: {}", e.what())};
  } catch (...) {
    return {engine, EngineError::Kind::ProcessingError, "task failed: unknown exception"};
  }
}

TranscriptionOutcome EnginePair::transcribe(transcriber::ChunkObserver* observer) const {
  try {
    return transcriber->transcribe(input, word_timestamps, persist_model, stop, span, observer);
  } catch (...) {
    return fail(task_failure(Engine::Transcriber, std::current_exception()));
  }
}

DiarizationOutcome EnginePair::diarize() const {
  try {
    return diarizer->diarize(input.string(), persist_model, stop, span, hints);
  } catch (...) {
    return fail(task_failure(Engine::Diarizer, std::current_exception()));
  }
}

Result<CombinedResults, InferenceError> combine(TranscriptionOutcome transcribed,
                                                std::optional<DiarizationOutcome> diarized) {
  // This is checked before the diarization, so when both engines fail, only the transcription's
  // error reaches the caller.
  if (!transcribed) return fail(InferenceError{std::move(transcribed).error()});
  // Only a failed transcription leaves the diarization unrun.
  if (!diarized)
    return fail(InferenceError{{Engine::Diarizer, EngineError::Kind::ProcessingError, "diarization was not run"}});
  if (!*diarized) return fail(InferenceError{std::move(*diarized).error()});
  return CombinedResults{std::move(*transcribed), std::move(**diarized)};
}

}  // namespace orvella
