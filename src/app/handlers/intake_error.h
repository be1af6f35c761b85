#pragma once
// Why an upload could not be taken in, as a value: each endpoint family
// renders it in its own answer shape (intake_error_response here for the
// native endpoints, api_intake_error_response for the OpenAI-compatible one),
// with the status, and the connection's end, that belong to the failure.

#include <string>
#include <string_view>
#include <utility>  // before Boost.Asio's awaitable (via http_types.h), which needs std::exchange

#include <boost/beast/http/status.hpp>

#include "src/http/http_types.h"

namespace orvella::handlers {

struct IntakeError {
  enum class Kind {
    NotMultipartForm,  // no multipart/form-data content type with a boundary
    NoFile,            // the form had no file part
    UnreadableFile,    // the form broke inside the file part
    UnusableFileName,  // the file name's extension cannot name a temporary file
    BodyStalled,       // the client sent nothing for the idle timeout
    BodyTooLarge,      // the body is longer than the server's upload limit
    TempFileNotCreated,
    TempFileNotWritten,
  };

  Kind kind;
  std::string message;  // the answer's text, e.g. "Failed to read file: ..."

  // 400, 408, 413 or 500.
  boost::beast::http::status status() const;
  // The status's standard reason phrase ("Bad Request", ...).
  std::string_view reason() const;
  // A stable snake_case name of the failure, one per kind.
  std::string_view code() const;
  // The failure lies with the uploaded file (OpenAI's "param": "file").
  bool about_file() const;
  // The rest of the body is not worth reading: the connection ends after the
  // answer (an upload over the limit, a stalled body).
  bool closes_connection() const;
};

// The native answer: the plain-text 400 "Invalid `boundary` for
// `multipart/form-data` request" for a request that is not a form, the
// {"error","message"} JSON body otherwise; "Connection: close" when the
// failure closes the connection.
http::Response intake_error_response(const IntakeError& error);

}  // namespace orvella::handlers
