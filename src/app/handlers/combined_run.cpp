/*
 * Runs an EnginePair on one input, either through settle_both or through two settle calls. It then
 * counts each successful engine's usage and hands both outcomes to combine, which picks the
 * failure to report. The pair lives in this coroutine's frame and the tasks capture it by
 * reference, so it stays alive while each co_await is suspended. In sequential mode a failed
 * transcription leaves the diarization outcome empty, and combine then reports the transcription's
 * error.
 */
#include "src/app/handlers/combined_run.h"

#include <optional>

#include "common/elapsed.h"
#include "src/app/metrics/engine_usage.h"

namespace orvella::handlers {
namespace {

// The calls catch what their engines throw; a job that still ended by an
// exception counts the same way.
template <class Outcome>
Outcome settled(Engine engine, http::Completion<Outcome>& ended) {
  // value is read only when the completion recorded no failure.
  if (ended.failure) return fail(task_failure(engine, ended.failure));
  return std::move(*ended.value);
}

}  // namespace

boost::asio::awaitable<CombinedOutcome> run_transcription_and_diarization(const AppState& state, EndpointRun& run,
                                                                          const std::filesystem::path& input,
                                                                          CombinedRunOptions options,
                                                                          const diarizer::DiarizationOptions& diarization) {
  const auto started = Clock::now();
  const EnginePair pair{.transcriber = state.transcriber,
                        .diarizer = state.diarizer,
                        .input = input,
                        .word_timestamps = options.word_timestamps,
                        .persist_model = options.persist_model,
                        .stop = run.stop(),
                        .span = run.span(),
                        .hints = diarization};
  auto transcribe_task = [&pair] { return pair.transcribe(); };
  auto diarize_task = [&pair] { return pair.diarize(); };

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
  // diarized is empty after a sequential run whose transcription failed. Both the optional and the
  // outcome are therefore checked before counting.
  if (diarized && *diarized) metrics::count_usage(*state.metrics, **diarized);
  co_return CombinedOutcome{combine(std::move(*transcribed), std::move(diarized)), elapsed};
}

}  // namespace orvella::handlers
