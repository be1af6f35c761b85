#include "src/app/handlers/diarize.h"

#include "src/app/handlers/upload_endpoint.h"

namespace orvella::handlers {
namespace {

std::string receipt(const ReceivedUpload& upload) { return file_receipt("Diarizing", upload); }

auto diarization(const AppState& state, const ReceivedUpload& upload, const EndpointRun& run) {
  return [engine = state.diarizer, path = upload.file.path().string(), keep = upload.form.persist_model,
          stop = run.stop(), span = run.span()] { return engine->diarize(path, keep, stop, span); };
}

constexpr UploadEndpoint DIARIZE{"orvella::handlers::diarize", DIARIZE_FIELDS, "Diarization failed: ", receipt,
                                 one_engine_call<diarization>};

}  // namespace

boost::asio::awaitable<http::Response> diarize(const AppState& state, http::RequestContext& context) {
  return serve_upload(DIARIZE, state, context);
}

}  // namespace orvella::handlers
