#pragma once
// Failures of the OpenAI-compatible endpoints in OpenAI's error shape
// (src/openai/api_error.h), with the statuses and messages of the native
// endpoints.

#include <string>
#include <utility>  // before Boost.Asio's awaitable (via http_types.h), which needs std::exchange

#include "src/app/handlers/error_response.h"
#include "src/http/http_types.h"
#include "src/app/openai/api_error.h"

namespace orvella::handlers {

// The status and the JSON body.
http::Response api_error_response(const openai::ApiError& error);

// An upload intake answer (upload_endpoint.h) with its status and message kept:
//   request not a multipart form      400, param null,   code "invalid_multipart_form"
//   "No file provided"                400, param "file", code "missing_file"
//   "Failed to read file: ..."        400, param "file", code "unreadable_file"
//   temporary file not made/written   500, param null,   code "upload_storage_error"
openai::ApiError api_error_from_intake(const http::Response& native);

// An engine failure: status_for's status, the given message. code names the
// kind ("model_not_found", "model_load_error", "audio_load_error",
// "transcription_error" or "diarization_error", "ffmpeg_error", "io_error");
// param is "file" when the audio is at fault (the 400s).
openai::ApiError api_error_from_engine(EngineErrorKind kind, bool in_diarization, std::string message);

// The same for an engine error, except that a failure on the server's side
// (FFmpeg missing or not runnable) is a 503 server_error with param null and
// code "ffmpeg_unavailable": the upload is not at fault.
openai::ApiError api_error_from_engine(const EngineError& error, std::string message);

}  // namespace orvella::handlers
