#include "src/app/handlers/openai_error_response.h"

#include <boost/beast/http/field.hpp>
#include <nlohmann/json.hpp>

#include "src/app/handlers/json_response.h"

namespace orvella::handlers {

http::Response api_error_response(const openai::ApiError& error) {
  return json_response(static_cast<boost::beast::http::status>(error.status), compact_json(openai::to_json(error)));
}

openai::ApiError api_error_from_intake(const http::Response& native) {
  const unsigned status = native.result_int();
  std::string message = native.body();
  const bool json_body = native[boost::beast::http::field::content_type] == "application/json";
  if (json_body) {
    const auto parsed = nlohmann::json::parse(native.body(), nullptr, false);
    if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_string())
      message = parsed["message"].get<std::string>();
  }
  if (!json_body) return {status, std::move(message), std::nullopt, "invalid_multipart_form"};
  if (status >= 500) return {status, std::move(message), std::nullopt, "upload_storage_error"};
  const std::string code = message.starts_with("Failed to read file") ? "unreadable_file" : "missing_file";
  return {status, std::move(message), "file", code};
}

openai::ApiError api_error_from_engine(EngineErrorKind kind, bool in_diarization, std::string message) {
  const auto s = status_for(kind);
  const unsigned status = static_cast<unsigned>(s.status);
  std::string code;
  switch (kind) {
    case EngineErrorKind::ModelNotFound: code = "model_not_found"; break;
    case EngineErrorKind::ModelLoadError: code = "model_load_error"; break;
    case EngineErrorKind::AudioLoadError: code = "audio_load_error"; break;
    case EngineErrorKind::ProcessingError: code = in_diarization ? "diarization_error" : "transcription_error"; break;
    case EngineErrorKind::FFmpegError: code = "ffmpeg_error"; break;
    case EngineErrorKind::IoError: code = "io_error"; break;
  }
  std::optional<std::string> param;
  if (status == 400) param = "file";
  return {status, std::move(message), std::move(param), std::move(code)};
}

openai::ApiError api_error_from_engine(const EngineError& error, std::string message) {
  if (error.kind == EngineErrorKind::FFmpegError && error.server_fault)
    return {503, std::move(message), std::nullopt, "ffmpeg_unavailable"};
  return api_error_from_engine(error.kind, error.engine == Engine::Diarizer, std::move(message));
}

}  // namespace orvella::handlers
