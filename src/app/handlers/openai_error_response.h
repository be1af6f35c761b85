#pragma once
// Failures of the OpenAI-compatible endpoints in OpenAI's error shape
// (src/openai/api_error.h), with the statuses and messages of the native
// endpoints.

#include <string>
#include <string_view>
#include <utility>  // before Boost.Asio's awaitable (via http_types.h), which needs std::exchange

#include "src/app/handlers/error_response.h"
#include "src/app/handlers/intake_error.h"
#include "src/http/http_types.h"
#include "src/app/openai/api_error.h"

namespace orvella::handlers {

// The code of a server too busy for the request (503).
inline constexpr std::string_view SERVER_BUSY_CODE = "server_busy";

// The status and the JSON body; "Retry-After" for SERVER_BUSY_CODE.
http::Response api_error_response(const openai::ApiError& error);

// An upload intake failure with the native status and message, the
// failure's own code, and param "file" when the file is at fault.
openai::ApiError api_error_from_intake(const IntakeError& error);

// Its answer; "Connection: close" when the failure closes the connection.
http::Response api_intake_error_response(const IntakeError& error);

// An engine failure: status_for's status, the given message. code names the
// kind ("model_not_found", "model_load_error", "audio_load_error",
// "transcription_error" or "diarization_error", "ffmpeg_error", "io_error",
// "server_busy");
// param is "file" when the audio is at fault (the 400s).
openai::ApiError api_error_from_engine(EngineErrorKind kind, bool in_diarization, std::string message);

// The same for an engine error, except that a failure on the server's side
// (FFmpeg missing or not runnable) is a 503 server_error with param null and
// code "ffmpeg_unavailable": the upload is not at fault.
openai::ApiError api_error_from_engine(const EngineError& error, std::string message);

}  // namespace orvella::handlers
