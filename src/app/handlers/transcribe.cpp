/*
 * Plugs POST /transcribe into the shared upload pipeline: serve_upload reads the form, logs
 * transcribe_receipt, and runs on the blocking pool the call that transcription builds.
 */
#include "src/app/handlers/transcribe.h"

#include "src/app/handlers/upload_endpoint.h"

namespace orvella::handlers {
namespace {

std::string transcribe_receipt(const ReceivedUpload& upload) { return file_receipt("Transcribing", upload); }

auto transcription(const AppState& state, const ReceivedUpload& upload, const EndpointRun& run) {
  // The lambda keeps its own copies of the path, the options, the stop token and the span, so it
  // holds no reference into the upload while it runs on the pool.
  return [engine = state.transcriber, path = upload.file.path(), words = upload.form.word_timestamps,
          keep = upload.form.persist_model, stop = run.stop(), span = run.span()] {
    return engine->transcribe(path, words, keep, stop, span);
  };
}

constexpr UploadEndpoint TRANSCRIBE{"orvella::handlers::transcribe", TRANSCRIBE_FIELDS, "Transcription failed: ",
                                    transcribe_receipt, one_engine_call<transcription>};

}  // namespace

boost::asio::awaitable<http::Response> transcribe(const AppState& state, http::RequestContext& context) {
  return serve_upload(TRANSCRIBE, state, context);
}

}  // namespace orvella::handlers
