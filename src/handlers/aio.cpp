#include "src/handlers/aio.h"

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>

#include "src/app_state.h"
#include "src/blocking_pool.h"
#include "src/handlers/error_response.h"
#include "src/handlers/json_response.h"
#include "src/handlers/upload_flow.h"
#include "src/merge/merge.h"

namespace orvella::handlers {
namespace {

constexpr std::string_view TARGET = "orvella::handlers::aio";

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

boost::asio::awaitable<http::Response> inference(http::RequestContext& context) {
  auto upload = co_await receive_upload(context, INFERENCE_FIELDS);
  if (!upload) co_return std::move(upload).error();

  const auto& form = upload->form;
  log::write_in(context.span, log::Level::Info, TARGET,
                "All-in-one processing: {} ({} bytes, persist_model={}, force_sequential={})", form.file_name,
                upload->size, form.persist_model, form.force_sequential);

  const auto started = std::chrono::steady_clock::now();
  auto transcribe_task = [engine = context.state->transcriber, path = upload->file.path(),
                          words = form.word_timestamps, keep = form.persist_model, stop = context.stop] {
    return engine->transcribe(path, words, keep, stop);
  };
  auto diarize_task = [engine = context.state->diarizer, path = upload->file.path().string(),
                       keep = form.persist_model, stop = context.stop] { return engine->diarize(path, keep, stop); };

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
    auto diarized = co_await await_task<DiarizationOutcome>(context.blocking, diarize_task);
    auto collect = [&transcription_done] { return transcription_done.get(); };
    auto transcribed = co_await await_task<TranscriptionOutcome>(context.blocking, collect);
    if (!transcribed) failure = InferenceError{std::move(transcribed).error()};
    else if (!diarized) failure = InferenceError{std::move(diarized).error()};
    else {
      transcription = std::move(*transcribed);
      diarization = std::move(*diarized);
    }
  } else {
    log::write_in(context.span, log::Level::Info, TARGET, "Running transcription and diarization sequentially");
    auto transcribed = co_await await_task<TranscriptionOutcome>(context.blocking, transcribe_task);
    if (!transcribed) {
      failure = InferenceError{std::move(transcribed).error()};
    } else {
      auto diarized = co_await await_task<DiarizationOutcome>(context.blocking, diarize_task);
      if (!diarized) failure = InferenceError{std::move(diarized).error()};
      else {
        transcription = std::move(*transcribed);
        diarization = std::move(*diarized);
      }
    }
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // Nobody reads the answer of an abandoned request; the connection logs it.
  if (failure && context.stop.stop_requested()) co_return http::Response{};
  if (failure) {
    const auto text = failure->to_string();
    log::write_in(context.span, log::Level::Error, TARGET, "All-in-one processing failed: {}", text);
    const auto s = status_for(static_cast<EngineErrorKind>(failure->kind()));
    co_return error_response(s.status, s.reason, text);
  }
  auto merged = merge::merge_results(*transcription, *diarization, elapsed, parallel);
  co_return json_response(boost::beast::http::status::ok, compact_json(merge::to_json(merged)));
}

}  // namespace orvella::handlers
