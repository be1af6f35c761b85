#include "src/app/handlers/transcribe.h"

#include <fmt/format.h>

#include "src/app/handlers/upload_endpoint.h"

namespace orvella::handlers {
namespace {

std::string receipt(const ReceivedUpload& upload) {
  return fmt::format("Transcribing file: {} ({} bytes, persist_model={})", upload.form.file_name, upload.size,
                     upload.form.persist_model);
}

boost::asio::awaitable<EndpointOutcome> work(const AppState& state, EndpointRun& run, const ReceivedUpload& upload) {
  auto call = [engine = state.transcriber, path = upload.file.path(), words = upload.form.word_timestamps,
               keep = upload.form.persist_model] { return engine->transcribe(path, words, keep); };
  co_return co_await one_engine_call(run, call);
}

constexpr UploadEndpoint TRANSCRIBE{
    .target = "orvella::handlers::transcribe",
    .fields = TRANSCRIBE_FIELDS,
    .failure_line = "Transcription failed: ",
    .receipt = receipt,
    .work = work,
};

}  // namespace

boost::asio::awaitable<http::Response> transcribe(const AppState& state, http::RequestContext& context) {
  return serve_upload(TRANSCRIBE, state, context);
}

}  // namespace orvella::handlers
