/*
 * Serves POST /diarize through the shared upload pipeline. The form's speaker hints are read and
 * their clips converted, then the diarizer runs once on the blocking pool and its result is
 * answered as JSON. Bad hints give a 400.
 */
#include "src/app/handlers/diarize.h"

#include "src/app/handlers/diarization_hints.h"
#include "src/app/handlers/upload_endpoint.h"

namespace orvella::handlers {
namespace {

std::string diarize_receipt(const ReceivedUpload& upload) { return file_receipt("Diarizing", upload); }

// The speaker hints read and their clips converted, then the one engine call.
boost::asio::awaitable<EndpointOutcome> diarize_work(const AppState& state, EndpointRun& run,
                                                     const ReceivedUpload& upload) {
  auto hints = read_diarization_hints(upload.form);
  if (!hints) co_return bad_request(hints.error().message);
  auto options = co_await diarization_options(state, run, *hints);
  if (!options) {
    // A HintError is the client's mistake and gets a 400 with its message; any other failure is
    // handed to fail as it stands.
    if (const auto* wrong = std::get_if<HintError>(&options.error())) co_return bad_request(wrong->message);
    co_return fail(std::get<EndpointFailure>(std::move(options).error()));
  }
  // Everything the call needs is captured by value, so the lambda can run on the blocking pool
  // without referring back to the upload.
  auto call = [engine = state.diarizer, path = upload.file.path().string(), keep = upload.form.persist_model,
               stop = run.stop(), span = run.span(), hints = std::move(*options)] {
    return engine->diarize(path, keep, stop, span, hints);
  };
  auto result = co_await run.blocking(call);
  if (!result) {
    // The text is taken before the error is moved into the EndpointFailure; read after the move it
    // would come from a moved-from error.
    auto message = result.error().to_string();
    co_return fail(EndpointFailure{std::move(result).error(), std::move(message)});
  }
  co_return json_answer(to_json(*result));
}

constexpr auto DIARIZE_FIELDS_WITH_HINTS = with_diarization_hints(DIARIZE_FIELDS);
constexpr UploadEndpoint DIARIZE{"orvella::handlers::diarize", DIARIZE_FIELDS_WITH_HINTS, "Diarization failed: ",
                                 diarize_receipt, diarize_work};

}  // namespace

boost::asio::awaitable<http::Response> diarize(const AppState& state, http::RequestContext& context) {
  return serve_upload(DIARIZE, state, context);
}

}  // namespace orvella::handlers
