/*
 * Serves POST /inference through the shared upload pipeline. The INFERENCE description pairs a log
 * receipt with work. work hands the transcription and diarization tasks to the run, turns each
 * ended task into an outcome, and merges both results into the JSON answer. An exception that
 * ended a task becomes that engine's ProcessingError through settled and describe. Failures are
 * reported transcription first, wrapped in InferenceError's text. The elapsed time measured here
 * goes into the merged result, together with whether the engines ran in parallel.
 */
#include "src/app/handlers/aio.h"

#include <exception>
#include <optional>

#include <fmt/format.h>

#include "common/elapsed.h"
#include "src/app/handlers/upload_endpoint.h"
#include "src/engines/merge/merge.h"

namespace orvella::handlers {
namespace {

using TranscriptionOutcome = Result<transcriber::TranscriptionResult, EngineError>;
using DiarizationOutcome = Result<diarizer::DiarizationResult, EngineError>;

// Rethrowing is the only way to read an exception_ptr's message. Exceptions not derived from
// std::exception get a fixed text.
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
  // value is dereferenced only when no failure was recorded for the task.
  if (ended.failure) return fail(EngineError{engine, EngineError::Kind::ProcessingError, describe(ended.failure)});
  return std::move(*ended.value);
}

EndpointFailure failure_of(EngineError cause) {
  // InferenceError{cause} works on a copy, so the message is built before cause is moved into the
  // result.
  auto message = InferenceError{cause}.to_string();
  return {std::move(cause), std::move(message)};
}

std::string receipt(const ReceivedUpload& upload) {
  return fmt::format("All-in-one processing: {} ({} bytes, persist_model={}, force_sequential={})",
                     upload.form.file_name, upload.size, upload.form.persist_model, upload.form.force_sequential);
}

// Both engines, in parallel or one after the other; the transcription's
// failure is reported before the diarization's.
boost::asio::awaitable<EndpointOutcome> work(const AppState& state, EndpointRun& run, const ReceivedUpload& upload) {
  const auto& form = upload.form;
  const auto started = Clock::now();
  // The captures copy the engine pointer, the path, the flags and the stop token. The tasks
  // therefore read nothing from the form while they run on the pool.
  auto transcribe_task = [engine = state.transcriber, path = upload.file.path(), words = form.word_timestamps,
                          keep = form.persist_model, stop = run.stop()] {
    return engine->transcribe(path, words, keep, stop);
  };
  auto diarize_task = [engine = state.diarizer, path = upload.file.path().string(), keep = form.persist_model,
                       stop = run.stop()] { return engine->diarize(path, keep, stop); };

  const bool parallel = !form.force_sequential;
  std::optional<TranscriptionOutcome> transcribed;
  std::optional<DiarizationOutcome> diarized;
  if (parallel) {
    run.info("Running transcription and diarization in parallel");
    auto both = co_await run.settle_both(transcribe_task, diarize_task);
    transcribed = settled(Engine::Transcriber, both.first);
    diarized = settled(Engine::Diarizer, both.second);
  } else {
    run.info("Running transcription and diarization sequentially");
    auto transcription_ended = co_await run.settle(transcribe_task);
    transcribed = settled(Engine::Transcriber, transcription_ended);
    // In sequential mode a failed transcription skips the diarization, leaving diarized empty.
    if (*transcribed) {
      auto diarization_ended = co_await run.settle(diarize_task);
      diarized = settled(Engine::Diarizer, diarization_ended);
    }
  }
  const double elapsed = seconds_since(started);

  if (!*transcribed) co_return fail(failure_of(std::move(*transcribed).error()));
  // This is reached only after a successful transcription, and diarized has been set in both modes
  // by then.
  if (!*diarized) co_return fail(failure_of(std::move(*diarized).error()));
  auto merged = merge::merge_results(**transcribed, **diarized, elapsed, parallel);
  co_return json_answer(merge::to_json(merged));
}

constexpr UploadEndpoint INFERENCE{"orvella::handlers::aio", INFERENCE_FIELDS, "All-in-one processing failed: ",
                                   receipt, work};

}  // namespace

std::string InferenceError::to_string() const {
  const auto* wrapper = cause.engine == Engine::Transcriber ? "Transcription error: " : "Diarization error: ";
  return fmt::format("{}{}", wrapper, cause.to_string());
}

boost::asio::awaitable<http::Response> inference(const AppState& state, http::RequestContext& context) {
  return serve_upload(INFERENCE, state, context);
}

}  // namespace orvella::handlers
