/*
 * Turns intake and engine failures into OpenAI-shaped errors, then into HTTP answers. The
 * from-functions choose the status, message, param and code, and api_error_response writes the
 * error as a JSON body under that same status.
 */
#include "src/app/handlers/openai_error_response.h"

#include "src/app/handlers/json_response.h"

namespace orvella::handlers {

http::Response api_error_response(const openai::ApiError& error) {
  auto response =
      json_response(static_cast<boost::beast::http::status>(error.status), compact_json(openai::to_json(error)));
  // Only the busy code gets Retry-After, which gives the client RETRY_AFTER_SECONDS to wait before
  // it tries again.
  if (error.code == SERVER_BUSY_CODE)
    response.set(boost::beast::http::field::retry_after, std::to_string(RETRY_AFTER_SECONDS));
  return response;
}

openai::ApiError api_error_from_intake(const IntakeError& error) {
  std::optional<std::string> param;
  if (error.about_file()) param = "file";
  return {static_cast<unsigned>(error.status()), error.message, std::move(param), std::string(error.code())};
}

http::Response api_intake_error_response(const IntakeError& error) {
  auto response = api_error_response(api_error_from_intake(error));
  // With keep-alive off, the connection closes after this answer whenever the intake failure asks
  // for that.
  if (error.closes_connection()) response.keep_alive(false);
  return response;
}

openai::ApiError api_error_from_engine(EngineErrorKind kind, bool in_diarization, std::string message) {
  const auto s = status_for(kind);
  const unsigned status = static_cast<unsigned>(s.status);
  std::string code;
  switch (kind) {
    case EngineErrorKind::ModelNotFound: code = "model_not_found"; break;
    case EngineErrorKind::ModelLoadError: code = "model_load_error"; break;
    case EngineErrorKind::AudioLoadError: code = "audio_load_error"; break;
    // This is the one kind whose code depends on the engine: in_diarization picks
    // diarization_error over transcription_error.
    case EngineErrorKind::ProcessingError: code = in_diarization ? "diarization_error" : "transcription_error"; break;
    case EngineErrorKind::FFmpegError: code = "ffmpeg_error"; break;
    case EngineErrorKind::IoError:
    // A cancelled run is reported with the same code as an I/O failure.
    case EngineErrorKind::Canceled: code = "io_error"; break;
    case EngineErrorKind::Overloaded: code = std::string(SERVER_BUSY_CODE); break;
  }
  std::optional<std::string> param;
  // Any 400 from status_for is taken as the upload's fault; every other status leaves param null.
  if (status == 400) param = "file";
  return {status, std::move(message), std::move(param), std::move(code)};
}

openai::ApiError api_error_from_engine(const EngineError& error, std::string message) {
  // Checked first, so a server-side FFmpeg fault skips status_for and the ffmpeg_error code
  // entirely.
  if (error.kind == EngineErrorKind::FFmpegError && error.server_fault)
    return {503, std::move(message), std::nullopt, "ffmpeg_unavailable"};
  return api_error_from_engine(error.kind, error.engine == Engine::Diarizer, std::move(message));
}

}  // namespace orvella::handlers
