#pragma once
// The one shape of every failure a handler answers: an HTTP status with the
// compact JSON body {"error":reason phrase,"message":detail}, and the table
// that turns an engine error into a status.
//
// Engine errors plug in without any mapping of their own. Both engine error
// types (TranscriberError, DiarizerError) carry a kind enumeration with the
// same six members in the same order:
//   ModelNotFound, ModelLoadError, AudioLoadError,
//   TranscriptionError / DiarizationError, FFmpegError, IoError
// exposed as a `kind` member or a `kind()` function. status_for(error) reads
// that kind by position; the static_asserts below make a kind enumeration
// that drifts from this order fail to compile. A wrapper (the combined
// endpoint's error) passes its wrapped error's kind the same way.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>  // before Boost.Asio's awaitable (via http_types.h), which needs std::exchange

#include <boost/beast/http/status.hpp>

#include "src/http/http_types.h"

namespace orvella::handlers {

// The body of an error answer, serialised in this key order.
struct ErrorResponse {
  std::string error;    // the status's standard reason phrase
  std::string message;  // the detail, usually an error's text
};

// {"error":...,"message":...}, compact. Text that is not valid UTF-8 is
// repaired rather than failing the answer.
std::string to_json(const ErrorResponse& body);

// Status, content type "application/json" and the ErrorResponse body.
http::Response error_response(boost::beast::http::status status, std::string_view reason, std::string_view message);

// The engines' error kinds in their common order; ProcessingError stands for
// TranscriptionError or DiarizationError.
enum class EngineErrorKind { ModelNotFound, ModelLoadError, AudioLoadError, ProcessingError, FFmpegError, IoError };

struct StatusAndReason {
  boost::beast::http::status status;
  std::string_view reason;  // "Service Unavailable", "Bad Request", "Internal Server Error"
};

// Missing or unloadable model: 503; unreadable audio and every FFmpeg
// failure: 400; processing and I/O failures: 500.
StatusAndReason status_for(EngineErrorKind kind);

// An engine's kind enumeration, read by position.
template <class Kind>
  requires std::is_enum_v<Kind>
constexpr EngineErrorKind engine_error_kind(Kind kind) {
  static_assert(static_cast<int>(Kind::ModelNotFound) == 0 && static_cast<int>(Kind::ModelLoadError) == 1 &&
                    static_cast<int>(Kind::AudioLoadError) == 2 && static_cast<int>(Kind::FFmpegError) == 4 &&
                    static_cast<int>(Kind::IoError) == 5,
                "engine error kinds list ModelNotFound, ModelLoadError, AudioLoadError, the processing "
                "member, FFmpegError, IoError in this order");
  return static_cast<EngineErrorKind>(static_cast<int>(kind));
}

// status_for an engine's kind enumeration itself.
template <class Kind>
  requires std::is_enum_v<Kind>
StatusAndReason status_for(Kind kind) {
  return status_for(engine_error_kind(kind));
}

// status_for an engine error: anything with a `kind` member or `kind()`.
template <class Error>
  requires(!std::is_enum_v<Error>)
StatusAndReason status_for(const Error& error) {
  if constexpr (requires { error.kind(); }) {
    return status_for(engine_error_kind(error.kind()));
  } else {
    return status_for(engine_error_kind(error.kind));
  }
}

// The answer for a failed engine call: status_for's status and reason, the
// given text (the error's own, or a wrapper's) as the message.
template <class Error>
  requires(!std::is_enum_v<Error>)
http::Response engine_error_response(const Error& error, std::string_view message) {
  const StatusAndReason s = status_for(error);
  return error_response(s.status, s.reason, message);
}

}  // namespace orvella::handlers
