/*
 * Handles POST /v1/audio/transcriptions. It receives the multipart upload and reads its text
 * fields into a request. It then streams, runs transcription together with diarization for
 * diarized_json, or transcribes alone on the blocking pool and renders the chosen format. Failures
 * are answered in OpenAI's error shape, and a request the client abandoned gets an empty response.
 * Every answer past request parsing carries the list of accepted-but-ignored fields as a header.
 */
#include "src/app/handlers/openai_transcriptions.h"

#include <array>
#include <functional>
#include <variant>
#include <string>
#include <vector>

#include <boost/beast/http/field.hpp>

#include "src/http/blocking_pool.h"
#include "src/app/handlers/combined_run.h"
#include "src/app/handlers/diarization_hints.h"
#include "src/app/handlers/json_response.h"
#include "src/app/handlers/openai_error_response.h"
#include "src/app/handlers/openai_stream.h"
#include "src/app/handlers/upload_endpoint.h"
#include "src/app/metrics/engine_usage.h"
#include "src/app/openai/speaker_labels.h"
#include "src/app/openai/subtitles.h"
#include "src/app/openai/transcription_bodies.h"
#include "src/app/openai/transcription_request.h"

namespace orvella::handlers {
namespace {

using boost::beast::http::status;
using openai::ResponseFormat;


// Read as text, the accepted-and-ignored ones too (to say so).
constexpr std::size_t READ_FIELDS = 8;
// The first READ_FIELDS entries are listed by hand and the ignored fields fill the rest, so adding
// a read field means raising READ_FIELDS as well.
constexpr std::array<std::string_view, READ_FIELDS + openai::IGNORED_FIELDS.size()> API_FIELDS = [] {
  std::array<std::string_view, READ_FIELDS + openai::IGNORED_FIELDS.size()> all{
      FILE_FIELD,
      openai::MODEL_FIELD,
      openai::RESPONSE_FORMAT_FIELD,
      openai::GRANULARITIES_FIELD,
      openai::GRANULARITIES_FIELD_PLAIN,
      openai::STREAM_FIELD,
      openai::LANGUAGE_FIELD,
      openai::TEMPERATURE_FIELD};
  // The ignored fields go after the read ones: with two of them, they take indexes 8 and 9.
  for (std::size_t i = 0; i < openai::IGNORED_FIELDS.size(); ++i) all[READ_FIELDS + i] = openai::IGNORED_FIELDS[i];
  return all;
}();
// The speaker hints count for diarized_json only.
constexpr auto FIELDS = with_diarization_hints(API_FIELDS);

openai::ApiError api_error_from_hint(const HintError& error) {
  // Each hint failure becomes a 400 invalid_value, with param naming the offending field.
  return {400, error.message, error.field, "invalid_value"};
}

http::Response text_response(std::string_view content_type, std::string body) {
  http::Response response{status::ok, 11};
  response.set(boost::beast::http::field::content_type, content_type);
  response.body() = std::move(body);
  return response;
}

// Text, SRT, VTT and verbose JSON are rendered here. Json, and diarized_json should it arrive,
// fall through to the plain JSON body.
http::Response answer(const transcriber::TranscriptionResult& result, const openai::TranscriptionRequest& request) {
  switch (request.response_format) {
    case ResponseFormat::Text:
      return text_response("text/plain; charset=utf-8", openai::text_body(result));
    case ResponseFormat::Srt:
      return text_response("application/x-subrip; charset=utf-8", openai::to_srt(openai::build_cues(result.segments)));
    case ResponseFormat::Vtt:
      return text_response("text/vtt; charset=utf-8", openai::to_vtt(openai::build_cues(result.segments)));
    case ResponseFormat::VerboseJson: {
      auto body = openai::verbose_json_body(result, request.word_granularity);
      // The language is set only when one was given; an empty one leaves the body as
      // verbose_json_body built it.
      if (!request.language.empty()) body["language"] = request.language;  // as asked, once checked
      return json_response(status::ok, compact_json(body));
    }
    case ResponseFormat::Json:
    case ResponseFormat::DiarizedJson:  // answered from the combined run instead
      break;
  }
  return json_response(status::ok, compact_json(openai::json_body(result)));
}

// Declared ahead of openai_transcriptions so it can be called there while its definition comes
// after.
boost::asio::awaitable<http::Response> answer_request(const AppState& state, http::RequestContext& context,
                                                     const ReceivedUpload* upload,
                                                     const openai::TranscriptionRequest* request);

}  // namespace

boost::asio::awaitable<http::Response> openai_transcriptions(const AppState& state, http::RequestContext& context) {
  auto upload = co_await receive_upload(state, context, FIELDS);
  // An intake failure keeps its native status and, when it asks, closes the connection.
  if (!upload) co_return api_intake_error_response(upload.error());

  std::vector<openai::FieldText> texts;
  for (const auto& field : upload->form.text_fields) texts.push_back({field.name, field.value});
  auto request = openai::read_transcription_request(texts);
  // A malformed field is rejected before any engine work starts.
  if (!request) co_return api_error_response(request.error());
  // Said in every answer to the request (a stream's head included), so a
  // caller learns what it asked for that made no difference.
  const auto ignored = openai::ignored_list(*request);
  if (!ignored.empty())
    log::write_in(context.span, log::Level::Debug, OPENAI_TRANSCRIPTIONS_TARGET,
                  "Transcription API request: accepted and ignored: {}", ignored);
  auto response = co_await answer_request(state, context, &*upload, &*request);
  // Added to whatever answer_request returns, errors included; a stream also puts it on its own
  // head.
  if (!ignored.empty()) response.set(openai::IGNORED_HEADER, ignored);
  co_return response;
}

namespace {

boost::asio::awaitable<http::Response> answer_request(const AppState& state, http::RequestContext& context,
                                                     const ReceivedUpload* upload,
                                                     const openai::TranscriptionRequest* request) {
  const auto used_model = transcriber::reported_model_name();
  log::write_in(context.span, log::Level::Info, OPENAI_TRANSCRIPTIONS_TARGET,
                "Transcription API request: {} ({} bytes, model={}, response_format={}{}), answered by {}",
                upload->form.file_name, upload->size, request->model, openai::to_string(request->response_format),
                request->stream ? ", streamed" : "", used_model);
  // Streaming without speakers goes straight to the stream. Diarized_json first needs its hints
  // checked and its options resolved below.
  if (request->stream && request->response_format != ResponseFormat::DiarizedJson)
    co_return co_await stream_transcription(state, context, *upload, *request);

  // Word times always: subtitles split long sentences with them, and every
  // format then reads the same segments.
  if (request->response_format == ResponseFormat::DiarizedJson) {
    EndpointRun run(context, OPENAI_TRANSCRIPTIONS_TARGET);
    // Hints come from the form's fields and are rejected as a 400 before any engine runs.
    auto hints = read_diarization_hints(upload->form);
    if (!hints) co_return api_error_response(api_error_from_hint(hints.error()));
    auto diarization = co_await diarization_options(state, run, *hints);
    // A failure that comes with the client leaving is not answered, since nobody would read the
    // response.
    if (!diarization && context.stop.stop_requested()) co_return http::Response{};
    if (!diarization) {
      // The error holds either a HintError or an EndpointFailure; once the first is ruled out,
      // std::get below takes the second.
      if (const auto* wrong = std::get_if<HintError>(&diarization.error()))
        co_return api_error_response(api_error_from_hint(*wrong));
      const InferenceError failure{std::get<EndpointFailure>(diarization.error()).cause};
      const auto text = failure.to_string();
      log::write_in(context.span, log::Level::Error, OPENAI_TRANSCRIPTIONS_TARGET, "Transcription API request failed: {}", text);
      // in_diarization is true here, so a processing failure is reported as diarization_error.
      co_return api_error_response(api_error_from_engine(failure.cause.kind, true, text));
    }
    // A streamed diarized_json request reaches the stream only after its hints and options
    // succeeded.
    if (request->stream) co_return co_await stream_transcription(state, context, *upload, *request, *diarization);
    // Uses the same word_timestamps and persist_model settings as the streamed path.
    auto outcome = co_await run_transcription_and_diarization(
        state, run, upload->file.path(), {.word_timestamps = true, .persist_model = true, .sequential = false},
        *diarization);
    // Nobody reads the answer of an abandoned request; the connection logs it.
    if (!outcome.results && context.stop.stop_requested()) co_return http::Response{};
    if (!outcome.results) {
      const auto& failure = outcome.results.error();
      metrics::count_failure(*state.metrics, failure.cause);
      const auto text = failure.to_string();
      log::write_in(context.span, log::Level::Error, OPENAI_TRANSCRIPTIONS_TARGET, "Transcription API request failed: {}", text);
      co_return api_error_response(api_error_from_engine(failure.cause, text));
    }
    const auto& results = *outcome.results;
    // The merged transcript takes the run's measured elapsed seconds, while the body's audio
    // length comes from the transcription result.
    const auto merged = openai::diarized_transcript(results.transcription, results.diarization, outcome.elapsed_seconds);
    const double audio_seconds = results.transcription.audio_seconds;
    co_return json_response(status::ok, compact_json(openai::diarized_json_body(merged, audio_seconds)));
  }

  // Captures the engine, path, stop token and span by value, so the job reads nothing through
  // upload or context.
  auto job = [engine = state.transcriber, path = upload->file.path(), stop = context.stop, span = context.span] {
    return engine->transcribe(path, true, true, stop, span);
  };
  // Passed by reference: the job lives in this frame until the await returns.
  auto result = co_await http::run_blocking(context.blocking, std::ref(job));
  // As above, a failure after the client left gets an empty response and is neither counted nor
  // logged.
  if (!result && context.stop.stop_requested()) co_return http::Response{};
  if (!result) {
    metrics::count_failure(*state.metrics, result.error());
    const auto text = result.error().to_string();
    log::write_in(context.span, log::Level::Error, OPENAI_TRANSCRIPTIONS_TARGET, "Transcription API request failed: {}", text);
    co_return api_error_response(api_error_from_engine(result.error(), text));
  }
  // Usage is counted only on success, just before the answer is rendered.
  metrics::count_usage(*state.metrics, *result);
  co_return answer(*result, *request);
}

}  // namespace

}  // namespace orvella::handlers
