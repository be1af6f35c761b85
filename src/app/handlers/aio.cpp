#include "src/app/handlers/aio.h"

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>

#include "src/http/blocking_pool.h"
#include "src/app/handlers/error_response.h"
#include "src/app/handlers/json_response.h"
#include "src/app/handlers/upload_flow.h"
#include "src/engines/merge/merge.h"

namespace orvella::handlers {
namespace {

constexpr std::string_view TARGET = "orvella::handlers::aio";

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
Outcome settle(Engine engine, std::exception_ptr failure, Outcome* returned) {
  if (failure) return fail(EngineError{engine, EngineError::Kind::ProcessingError, describe(failure)});
  return std::move(*returned);
}

// Awaits a blocking task, turning an exception that escaped it into a value.
// The task is taken by reference (it lives in the caller's frame across the
// await): non-trivial temporaries passed by value into nested coroutines are
// mishandled by the GCC 12 coroutine implementation.
template <class Outcome, class F>
boost::asio::awaitable<Outcome> await_task(Engine engine, BlockingPool& pool, F& task) {
  std::exception_ptr failure;
  std::optional<Outcome> returned;
  try {
    returned.emplace(co_await run_blocking(pool, std::ref(task)));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return settle(engine, failure, returned ? &*returned : nullptr);
}

}  // namespace

std::string InferenceError::to_string() const {
  const auto* wrapper = cause.engine == Engine::Transcriber ? "Transcription error: " : "Diarization error: ";
  return fmt::format("{}{}", wrapper, cause.to_string());
}

boost::asio::awaitable<http::Response> inference(const AppState& state, http::RequestContext& context) {
  auto upload = co_await receive_upload(context, INFERENCE_FIELDS);
  if (!upload) co_return std::move(upload).error();

  const auto& form = upload->form;
  log::write_in(context.span, log::Level::Info, TARGET,
                "All-in-one processing: {} ({} bytes, persist_model={}, force_sequential={})", form.file_name,
                upload->size, form.persist_model, form.force_sequential);

  const auto started = std::chrono::steady_clock::now();
  auto transcribe_task = [engine = state.transcriber, path = upload->file.path(),
                          words = form.word_timestamps, keep = form.persist_model] {
    return engine->transcribe(path, words, keep);
  };
  auto diarize_task = [engine = state.diarizer, path = upload->file.path().string(),
                       keep = form.persist_model] { return engine->diarize(path, keep); };

  std::optional<InferenceError> failure;
  std::optional<transcriber::TranscriptionResult> transcription;
  std::optional<diarizer::DiarizationResult> diarization;
  const bool parallel = !form.force_sequential;
  if (parallel) {
    log::write_in(context.span, log::Level::Info, TARGET, "Running transcription and diarization in parallel");
    // Transcription starts first on its own pool thread; the handler then
    // runs diarization's await and finally collects the transcription.
    auto pending = std::make_shared<std::packaged_task<TranscriptionOutcome()>>(std::move(transcribe_task));
    auto transcription_done = pending->get_future();
    context.blocking.submit([pending] { (*pending)(); });
    auto diarized = co_await await_task<DiarizationOutcome>(Engine::Diarizer, context.blocking, diarize_task);
    auto collect = [&transcription_done] { return transcription_done.get(); };
    auto transcribed = co_await await_task<TranscriptionOutcome>(Engine::Transcriber, context.blocking, collect);
    if (!transcribed) failure = InferenceError{std::move(transcribed).error()};
    else if (!diarized) failure = InferenceError{std::move(diarized).error()};
    else {
      transcription = std::move(*transcribed);
      diarization = std::move(*diarized);
    }
  } else {
    log::write_in(context.span, log::Level::Info, TARGET, "Running transcription and diarization sequentially");
    auto transcribed = co_await await_task<TranscriptionOutcome>(Engine::Transcriber, context.blocking, transcribe_task);
    if (!transcribed) {
      failure = InferenceError{std::move(transcribed).error()};
    } else {
      auto diarized = co_await await_task<DiarizationOutcome>(Engine::Diarizer, context.blocking, diarize_task);
      if (!diarized) failure = InferenceError{std::move(diarized).error()};
      else {
        transcription = std::move(*transcribed);
        diarization = std::move(*diarized);
      }
    }
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  if (failure) {
    const auto text = failure->to_string();
    log::write_in(context.span, log::Level::Error, TARGET, "All-in-one processing failed: {}", text);
    co_return engine_error_response(failure->cause, text);
  }
  auto merged = merge::merge_results(*transcription, *diarization, elapsed, parallel);
  co_return json_response(boost::beast::http::status::ok, compact_json(merge::to_json(merged)));
}

}  // namespace orvella::handlers
