/*
 * Serves POST /inference through the upload pipeline. The form's diarization hints are read and
 * converted, and both engines run, in parallel unless force_sequential is set. Their results are
 * merged into one JSON transcript, with per-word speakers when word_speakers is set. Hint errors
 * give a 400; other failures are worded the way the combined run words them.
 */
#include "src/app/handlers/inference.h"

#include <fmt/format.h>

#include "src/app/handlers/diarization_hints.h"
#include "src/app/handlers/upload_endpoint.h"
#include "src/engines/merge/merge.h"

namespace orvella::handlers {
namespace {

std::string inference_receipt(const ReceivedUpload& upload) {
  return fmt::format("All-in-one processing: {} ({} bytes, persist_model={}, force_sequential={})",
                     upload.form.file_name, upload.size, upload.form.persist_model, upload.form.force_sequential);
}

// Both engines, in parallel or one after the other, merged.
boost::asio::awaitable<EndpointOutcome> inference_work(const AppState& state, EndpointRun& run,
                                                       const ReceivedUpload& upload) {
  const auto& form = upload.form;
  auto hints = read_diarization_hints(form);
  if (!hints) co_return bad_request(hints.error().message);
  auto diarization = co_await diarization_options(state, run, *hints);
  if (!diarization) {
    if (const auto* wrong = std::get_if<HintError>(&diarization.error())) co_return bad_request(wrong->message);
    // Told as the combined run tells a diarization failure.
    auto cause = std::get<EndpointFailure>(std::move(diarization).error()).cause;
    // The message is built from the cause before the cause is moved into the EndpointFailure.
    auto message = InferenceError{cause}.to_string();
    co_return fail(EndpointFailure{std::move(cause), std::move(message)});
  }
  // The run's sequential option and the merge's parallel flag both come from this one value, so
  // the log line, the run and the merged result agree.
  const bool parallel = !form.force_sequential;
  run.info(parallel ? "Running transcription and diarization in parallel"
                    : "Running transcription and diarization sequentially");
  auto outcome = co_await run_transcription_and_diarization(
      state, run, upload.file.path(),
      {.word_timestamps = form.word_timestamps, .persist_model = form.persist_model, .sequential = !parallel},
      *diarization);
  if (!outcome.results) {
    // Taken before the move below, which puts the error's cause into the EndpointFailure.
    auto message = outcome.results.error().to_string();
    co_return fail(EndpointFailure{std::move(outcome.results).error().cause, std::move(message)});
  }
  const auto& results = *outcome.results;
  auto merged = merge::merge_results(results.transcription, results.diarization, outcome.elapsed_seconds, parallel);
  // Applied after the merge, since it works on the merged transcript together with the diarization
  // result.
  if (form.word_speakers) merge::attribute_words(merged, results.diarization);
  co_return json_answer(merge::to_json(merged));
}

constexpr auto INFERENCE_FIELDS_WITH_HINTS = with_diarization_hints(INFERENCE_FIELDS);
// The log target keeps the endpoint's first name: log filters and readers use it.
constexpr UploadEndpoint INFERENCE{"orvella::handlers::aio", INFERENCE_FIELDS_WITH_HINTS,
                                   "All-in-one processing failed: ", inference_receipt, inference_work};

}  // namespace

boost::asio::awaitable<http::Response> inference(const AppState& state, http::RequestContext& context) {
  return serve_upload(INFERENCE, state, context);
}

}  // namespace orvella::handlers
