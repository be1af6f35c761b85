#pragma once
// The one shape of every failure a handler answers: an HTTP status with the
// compact JSON body {"error":reason phrase,"message":detail}, and the table
// that turns an engine error's kind into a status.

#include <string>
#include <string_view>
#include <utility>  // before Boost.Asio's awaitable (via http_types.h), which needs std::exchange

#include <boost/beast/http/status.hpp>

#include "src/engines/engine_error.h"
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

// The 400 answer with the JSON error body.
http::Response bad_request(std::string_view message);

// The engines' one kind enumeration, under the name the answer mappings use.
using EngineErrorKind = EngineError::Kind;

struct StatusAndReason {
  boost::beast::http::status status;
  std::string_view reason;  // "Service Unavailable", "Bad Request", "Internal Server Error"
};

// Missing or unloadable model: 503; unreadable audio and every FFmpeg
// failure: 400; processing and I/O failures: 500; a server too busy for the
// request (Overloaded): 503. The same for both engines.
StatusAndReason status_for(EngineError::Kind kind);
inline StatusAndReason status_for(const EngineError& error) { return status_for(error.kind); }

// The answer for a failed engine call: status_for's status and reason, the
// given text (the error's own, or a wrapper's) as the message, and
// set_retry_after's header.
http::Response engine_error_response(const EngineError& error, std::string_view message);

// Seconds a client told "Server busy" waits before trying again.
inline constexpr int RETRY_AFTER_SECONDS = 10;
// "Retry-After: RETRY_AFTER_SECONDS" when the error is Overloaded.
void set_retry_after(http::Response& response, const EngineError& error);

}  // namespace orvella::handlers
