#include "src/app/handlers/transcribe.h"

#include <functional>

#include "src/http/blocking_pool.h"
#include "src/app/handlers/error_response.h"
#include "src/app/handlers/json_response.h"
#include "src/app/handlers/upload_flow.h"

namespace orvella::handlers {
namespace {

constexpr std::string_view TARGET = "orvella::handlers::transcribe";

}  // namespace

boost::asio::awaitable<http::Response> transcribe(const AppState& state, http::RequestContext& context) {
  auto upload = co_await receive_upload(context, TRANSCRIBE_FIELDS);
  if (!upload) co_return std::move(upload).error();

  const auto& form = upload->form;
  log::write_in(context.span, log::Level::Info, TARGET, "Transcribing file: {} ({} bytes, persist_model={})",
                form.file_name, upload->size, form.persist_model);

  auto job = [engine = state.transcriber, path = upload->file.path(), words = form.word_timestamps,
              keep = form.persist_model] { return engine->transcribe(path, words, keep); };
  // Passed by reference: the job lives in this frame until the await returns.
  auto result = co_await run_blocking(context.blocking, std::ref(job));
  if (!result) {
    const auto text = result.error().to_string();
    log::write_in(context.span, log::Level::Error, TARGET, "Transcription failed: {}", text);
    co_return engine_error_response(result.error(), text);
  }
  co_return json_response(boost::beast::http::status::ok, compact_json(transcriber::to_json(*result)));
}

}  // namespace orvella::handlers
