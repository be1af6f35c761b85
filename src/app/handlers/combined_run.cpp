#include "src/app/handlers/combined_run.h"

#include <exception>
#include <optional>

#include <fmt/format.h>

#include "common/elapsed.h"
#include "src/app/metrics/engine_usage.h"

namespace orvella::handlers {
namespace {

using TranscriptionOutcome = Result<transcriber::TranscriptionResult, EngineError>;
using DiarizationOutcome = Result<diarizer::DiarizationResult, EngineError>;

std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return fmt::format("task failed: {}", e.what());
  } catch (...) {
    return "task failed: unknown exception";
  }
}

// A task that ended by an exception instead of returning counts as the
// engine's processing failure, carrying the task failure's description.
template <class Outcome>
Outcome settled(Engine engine, Completion<Outcome>& ended) {
  if (ended.failure) return fail(EngineError{engine, EngineError::Kind::ProcessingError, describe(ended.failure)});
  return std::move(*ended.value);
}

}  // namespace

std::string InferenceError::to_string() const {
  const auto* wrapper = cause.engine == Engine::Transcriber ? "Transcription error: " : "Diarization error: ";
  return fmt::format("{}{}", wrapper, cause.to_string());
}

boost::asio::awaitable<CombinedOutcome> run_transcription_and_diarization(const AppState& state, EndpointRun& run,
                                                                          const std::filesystem::path& input,
                                                                          CombinedRunOptions options,
                                                                          const diarizer::DiarizationOptions& diarization) {
  const auto started = Clock::now();
  auto transcribe_task = [engine = state.transcriber, path = input, words = options.word_timestamps,
                          keep = options.persist_model, stop = run.stop(), span = run.span()] {
    return engine->transcribe(path, words, keep, stop, span);
  };
  auto diarize_task = [engine = state.diarizer, path = input.string(), keep = options.persist_model,
                       stop = run.stop(), span = run.span(), hints = diarization] {
    return engine->diarize(path, keep, stop, hints, span);
  };

  std::optional<TranscriptionOutcome> transcribed;
  std::optional<DiarizationOutcome> diarized;
  if (!options.sequential) {
    auto both = co_await run.settle_both(transcribe_task, diarize_task);
    transcribed = settled(Engine::Transcriber, both.first);
    diarized = settled(Engine::Diarizer, both.second);
  } else {
    auto transcription_ended = co_await run.settle(transcribe_task);
    transcribed = settled(Engine::Transcriber, transcription_ended);
    if (*transcribed) {
      auto diarization_ended = co_await run.settle(diarize_task);
      diarized = settled(Engine::Diarizer, diarization_ended);
    }
  }
  const double elapsed = seconds_since(started);
  if (*transcribed) metrics::count_usage(*state.metrics, **transcribed);
  if (diarized && *diarized) metrics::count_usage(*state.metrics, **diarized);

  if (!*transcribed) co_return CombinedOutcome{fail(InferenceError{std::move(*transcribed).error()}), elapsed};
  if (!*diarized) co_return CombinedOutcome{fail(InferenceError{std::move(*diarized).error()}), elapsed};
  co_return CombinedOutcome{CombinedResults{std::move(**transcribed), std::move(**diarized)}, elapsed};
}

}  // namespace orvella::handlers
