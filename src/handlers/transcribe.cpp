/*
 * Handles a transcription upload. receive_upload reads the form with TRANSCRIBE_FIELDS into a
 * temporary file, and the transcriber runs on that file's path on the blocking pool. Its result or
 * its error becomes the response.
 */
#include "src/handlers/transcribe.h"

#include <functional>

#include "src/app_state.h"
#include "src/blocking_pool.h"
#include "src/handlers/error_response.h"
#include "src/handlers/json_response.h"
#include "src/handlers/upload_flow.h"

namespace orvella::handlers {
namespace {

constexpr std::string_view TARGET = "orvella::handlers::transcribe";

}  // namespace

boost::asio::awaitable<http::Response> transcribe(http::RequestContext& context) {
  auto upload = co_await receive_upload(context, TRANSCRIBE_FIELDS);
  if (!upload) co_return std::move(upload).error();

  const auto& form = upload->form;
  log::write_in(context.span, log::Level::Info, TARGET, "Transcribing file: {} ({} bytes, persist_model={})",
                form.file_name, upload->size, form.persist_model);

  // The job captures copies of the engine, the path and the options, plus the request's stop token
  // so the engine can stop early when the client goes away. The temporary file itself stays on
  // disk because upload lives in this frame across the await.
  auto job = [engine = context.state->transcriber, path = upload->file.path(), words = form.word_timestamps,
              keep = form.persist_model, stop = context.stop] { return engine->transcribe(path, words, keep, stop); };
  // Passed by reference: the job lives in this frame until the await returns.
  auto result = co_await run_blocking(context.blocking, std::ref(job));
  // Nobody reads the answer of an abandoned request; the connection logs it.
  if (!result && context.stop.stop_requested()) co_return http::Response{};
  if (!result) {
    const auto text = result.error().to_string();
    log::write_in(context.span, log::Level::Error, TARGET, "Transcription failed: {}", text);
    // The same text goes to the log line and to engine_error_response, so both carry one message.
    co_return engine_error_response(result.error(), text);
  }
  co_return json_response(boost::beast::http::status::ok, compact_json(transcriber::to_json(*result)));
}

}  // namespace orvella::handlers
