/*
 * Writes each part as a boundary line, its headers, a blank line, the content and CRLF, then
 * closes the body with "--boundary--".
 */
#include "tests/support/multipart.h"

namespace orvella::testing {

std::string MultipartBody::content_type() const { return "multipart/form-data; boundary=" + boundary; }

MultipartBody multipart_body(const std::vector<FormPart>& parts, const std::string& boundary) {
  MultipartBody form;
  form.boundary = boundary;
  std::string& out = form.body;
  for (const auto& part : parts) {
    out += "--" + boundary + "\r\n";
    out += "Content-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.filename) out += "; filename=\"" + *part.filename + "\"";
    out += "\r\n";
    if (part.content_type) out += "Content-Type: " + *part.content_type + "\r\n";
    else if (part.filename) out += "Content-Type: application/octet-stream\r\n";
    out += "\r\n";
    out += part.content;
    out += "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  return form;
}

}  // namespace orvella::testing
