/*
 * Turns an upload intake failure into its HTTP answer. The kind picks the status, the reason
 * phrase follows the status, and a short code names the kind. Most answers use the JSON error
 * body, but a form that is not multipart gets plain text. Too-large and stalled bodies also close
 * the connection.
 */
#include "src/app/handlers/intake_error.h"

#include <boost/beast/http/field.hpp>

#include "src/app/handlers/error_response.h"

namespace orvella::handlers {

using Status = boost::beast::http::status;
using Kind = IntakeError::Kind;

Status IntakeError::status() const {
  switch (kind) {
    case Kind::BodyStalled: return Status::request_timeout;
    case Kind::BodyTooLarge: return Status::payload_too_large;
    case Kind::TempFileNotCreated:
    case Kind::TempFileNotWritten: return Status::internal_server_error;
    case Kind::NotMultipartForm:
    case Kind::NoFile:
    case Kind::UnreadableFile:
    case Kind::UnusableFileName: break;
  }
  // The four client-side kinds break out of the switch to land here, as does any kind outside the
  // enumeration.
  return Status::bad_request;
}

std::string_view IntakeError::reason() const {
  // Derived from status(), so the phrase and status cannot disagree; the default covers 400.
  switch (status()) {
    case Status::request_timeout: return "Request Timeout";
    case Status::payload_too_large: return "Payload Too Large";
    case Status::internal_server_error: return "Internal Server Error";
    default: return "Bad Request";
  }
}

std::string_view IntakeError::code() const {
  switch (kind) {
    case Kind::NotMultipartForm: return "invalid_multipart_form";
    case Kind::NoFile: return "missing_file";
    case Kind::UnreadableFile: return "unreadable_file";
    case Kind::UnusableFileName: return "invalid_file_name";
    case Kind::BodyStalled: return "request_timeout";
    case Kind::BodyTooLarge: return "upload_too_large";
    case Kind::TempFileNotCreated:
    case Kind::TempFileNotWritten: return "upload_storage_error";
  }
  return "upload_storage_error";
}

bool IntakeError::about_file() const {
  return kind == Kind::NoFile || kind == Kind::UnreadableFile || kind == Kind::UnusableFileName ||
         kind == Kind::BodyTooLarge;
}

bool IntakeError::closes_connection() const { return kind == Kind::BodyTooLarge || kind == Kind::BodyStalled; }

http::Response intake_error_response(const IntakeError& error) {
  http::Response response;
  if (error.kind == Kind::NotMultipartForm) {
    // 11 is Beast's number for HTTP/1.1; the body is the message as plain text, not the JSON
    // shape.
    response = http::Response{Status::bad_request, 11};
    response.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
    response.body() = error.message;
  } else {
    response = error_response(error.status(), error.reason(), error.message);
  }
  if (error.closes_connection()) response.keep_alive(false);
  return response;
}

}  // namespace orvella::handlers
