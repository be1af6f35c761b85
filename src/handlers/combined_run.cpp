#include "src/handlers/combined_run.h"

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "src/app_state.h"
#include "src/blocking_pool.h"

namespace orvella::handlers {
namespace {

using TranscriptionOutcome = Result<transcriber::TranscriptionResult, transcriber::TranscriberError>;
using DiarizationOutcome = Result<diarizer::DiarizationResult, diarizer::DiarizerError>;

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
TranscriptionOutcome settle(std::exception_ptr failure, TranscriptionOutcome* returned) {
  if (failure)
    return fail(transcriber::TranscriberError{transcriber::TranscriberError::Kind::TranscriptionError,
                                              describe(failure)});
  return std::move(*returned);
}

DiarizationOutcome settle(std::exception_ptr failure, DiarizationOutcome* returned) {
  if (failure)
    return fail(diarizer::DiarizerError{diarizer::DiarizerError::Kind::DiarizationError, describe(failure)});
  return std::move(*returned);
}

// Awaits a blocking task, turning an exception that escaped it into a value.
// The task is taken by reference (it lives in the caller's frame across the
// await): non-trivial temporaries passed by value into nested coroutines are
// mishandled by the GCC 12 coroutine implementation.
template <class Outcome, class F>
boost::asio::awaitable<Outcome> await_task(BlockingPool& pool, F& task) {
  std::exception_ptr failure;
  std::optional<Outcome> returned;
  try {
    returned.emplace(co_await run_blocking(pool, std::ref(task)));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return settle(failure, returned ? &*returned : nullptr);
}

}  // namespace

std::string InferenceError::to_string() const {
  if (const auto* t = std::get_if<transcriber::TranscriberError>(&cause))
    return fmt::format("Transcription error: {}", t->to_string());
  return fmt::format("Diarization error: {}", std::get<diarizer::DiarizerError>(cause).to_string());
}

int InferenceError::kind() const {
  return std::visit([](const auto& e) { return static_cast<int>(e.kind); }, cause);
}

boost::asio::awaitable<CombinedOutcome> run_transcription_and_diarization(http::RequestContext& context,
                                                                          const std::filesystem::path& input,
                                                                          CombinedRunOptions options) {
  const auto started = std::chrono::steady_clock::now();
  // Both stop early when the client goes away (the request's stop token).
  auto transcribe_task = [engine = context.state->transcriber, path = input, words = options.word_timestamps,
                          keep = options.persist_model,
                          stop = context.stop] { return engine->transcribe(path, words, keep, stop); };
  auto diarize_task = [engine = context.state->diarizer, path = input.string(), keep = options.persist_model,
                       stop = context.stop] { return engine->diarize(path, keep, stop); };

  std::optional<InferenceError> failure;
  std::optional<CombinedResults> results;
  if (!options.sequential) {
    // Transcription starts first on its own pool thread; this coroutine then
    // runs diarization's await and finally collects the transcription.
    auto pending = std::make_shared<std::packaged_task<TranscriptionOutcome()>>(std::move(transcribe_task));
    auto transcription_done = pending->get_future();
    context.blocking.submit([pending] { (*pending)(); });
    auto diarized = co_await await_task<DiarizationOutcome>(context.blocking, diarize_task);
    auto collect = [&transcription_done] { return transcription_done.get(); };
    auto transcribed = co_await await_task<TranscriptionOutcome>(context.blocking, collect);
    if (!transcribed) failure = InferenceError{std::move(transcribed).error()};
    else if (!diarized) failure = InferenceError{std::move(diarized).error()};
    else results = CombinedResults{std::move(*transcribed), std::move(*diarized)};
  } else {
    auto transcribed = co_await await_task<TranscriptionOutcome>(context.blocking, transcribe_task);
    if (!transcribed) {
      failure = InferenceError{std::move(transcribed).error()};
    } else {
      auto diarized = co_await await_task<DiarizationOutcome>(context.blocking, diarize_task);
      if (!diarized) failure = InferenceError{std::move(diarized).error()};
      else results = CombinedResults{std::move(*transcribed), std::move(*diarized)};
    }
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (failure) co_return CombinedOutcome{fail(std::move(*failure)), elapsed};
  co_return CombinedOutcome{std::move(*results), elapsed};
}

}  // namespace orvella::handlers
