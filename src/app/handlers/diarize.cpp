#include "src/app/handlers/diarize.h"

#include <fmt/format.h>

#include "src/app/handlers/upload_endpoint.h"

namespace orvella::handlers {
namespace {

std::string receipt(const ReceivedUpload& upload) {
  return fmt::format("Diarizing file: {} ({} bytes, persist_model={})", upload.form.file_name, upload.size,
                     upload.form.persist_model);
}

boost::asio::awaitable<EndpointOutcome> work(const AppState& state, EndpointRun& run, const ReceivedUpload& upload) {
  auto call = [engine = state.diarizer, path = upload.file.path().string(), keep = upload.form.persist_model] {
    return engine->diarize(path, keep);
  };
  co_return co_await one_engine_call(run, call);
}

constexpr UploadEndpoint DIARIZE{
    .target = "orvella::handlers::diarize",
    .fields = DIARIZE_FIELDS,
    .failure_line = "Diarization failed: ",
    .receipt = receipt,
    .work = work,
};

}  // namespace

boost::asio::awaitable<http::Response> diarize(const AppState& state, http::RequestContext& context) {
  return serve_upload(DIARIZE, state, context);
}

}  // namespace orvella::handlers
