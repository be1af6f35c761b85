/*
 * Handles the all-in-one upload. receive_upload reads the form with INFERENCE_FIELDS and stores
 * the file, then run_transcription_and_diarization runs both engines on that file's path. The two
 * results are merged into one JSON answer. If either engine fails, the answer is an error response
 * whose status comes from the failing engine's error kind.
 */
#include "src/handlers/aio.h"

#include "src/handlers/error_response.h"
#include "src/handlers/json_response.h"
#include "src/handlers/upload_flow.h"
#include "src/merge/merge.h"

namespace orvella::handlers {
namespace {

constexpr std::string_view TARGET = "orvella::handlers::aio";

}  // namespace

boost::asio::awaitable<http::Response> inference(http::RequestContext& context) {
  auto upload = co_await receive_upload(context, INFERENCE_FIELDS);
  if (!upload) co_return std::move(upload).error();

  const auto& form = upload->form;
  log::write_in(context.span, log::Level::Info, TARGET,
                "All-in-one processing: {} ({} bytes, persist_model={}, force_sequential={})", form.file_name,
                upload->size, form.persist_model, form.force_sequential);

  // force_sequential is read as the opposite of parallel. That same flag goes to merge_results
  // along with the measured elapsed time.
  const bool parallel = !form.force_sequential;
  if (parallel) log::write_in(context.span, log::Level::Info, TARGET, "Running transcription and diarization in parallel");
  else log::write_in(context.span, log::Level::Info, TARGET, "Running transcription and diarization sequentially");
  auto outcome = co_await run_transcription_and_diarization(
      context, upload->file.path(),
      {.word_timestamps = form.word_timestamps, .persist_model = form.persist_model, .sequential = !parallel});

  // Nobody reads the answer of an abandoned request; the connection logs it.
  if (!outcome.results && context.stop.stop_requested()) co_return http::Response{};
  if (!outcome.results) {
    const auto& failure = outcome.results.error();
    const auto text = failure.to_string();
    log::write_in(context.span, log::Level::Error, TARGET, "All-in-one processing failed: {}", text);
    // InferenceError::kind gives the wrapped engine error's kind as an int, so it is cast back to
    // EngineErrorKind for status_for to pick the status and reason.
    const auto s = status_for(static_cast<EngineErrorKind>(failure.kind()));
    co_return error_response(s.status, s.reason, text);
  }
  const auto& results = *outcome.results;
  auto merged = merge::merge_results(results.transcription, results.diarization, outcome.elapsed_seconds, parallel);
  // Speaker attribution of words is a separate in-place pass over the merged result, run only when
  // the word_speakers option was sent as a yes value.
  if (form.word_speakers) merge::attribute_words(merged, results.diarization);
  co_return json_response(boost::beast::http::status::ok, compact_json(merge::to_json(merged)));
}

}  // namespace orvella::handlers
