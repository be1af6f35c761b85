#pragma once
// Builds multipart/form-data request bodies for upload tests.
//
//   auto form = multipart_body({
//       {.name = "file", .filename = "talk.wav", .content = wav_bytes},
//       {.name = "persist_model", .content = "true"},
//   });
//   client.post("/transcribe", form.body, form.content_type());
//
// Parts are written in the order given. A part with a filename gets
// `filename="..."` in its Content-Disposition and a Content-Type
// (application/octet-stream unless content_type says otherwise); names and
// file names are written as given, unescaped, so a test can send odd ones.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvella::testing {

struct FormPart {
  std::string name{};
  std::optional<std::string> filename{};
  std::string content{};
  std::optional<std::string> content_type{};
};

struct MultipartBody {
  std::string boundary;
  std::string body;
  // "multipart/form-data; boundary=<boundary>"
  std::string content_type() const;
};

inline constexpr const char* DEFAULT_BOUNDARY = "----orvella-test-boundary-9f2c41d7a6";

MultipartBody multipart_body(const std::vector<FormPart>& parts, const std::string& boundary = DEFAULT_BOUNDARY);

// A field that is no file: {.name = name, .content = value}.
inline FormPart form_field(std::string name, std::string value) {
  return {.name = std::move(name), .content = std::move(value)};
}

}  // namespace orvella::testing
