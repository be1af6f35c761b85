#pragma once
// A streaming multipart/form-data reader.
//
// The request body arrives in chunks of any size (as BodySource delivers
// them); FormParser consumes each chunk completely and reports what it found
// to a PartSink: the headers of a part, slices of its content and its end.
// Nothing but a delimiter prefix (shorter than the delimiter) and one part's
// header block (at most MAX_PART_HEADER_BYTES) is buffered, so memory use does
// not depend on the size of the body. Part content is passed through as views
// into the fed chunk or into the parser's small carry-over buffer, valid only
// during the callback.
//
// Body layout accepted:
//   preamble, ["\r\n"] "--" boundary [spaces/tabs] "\r\n"
//   part headers "\r\n" "\r\n" content
//   "\r\n--" boundary ...  (next part)  or  "\r\n--" boundary "--" epilogue
// Header lines end in CRLF; anything after the closing delimiter is ignored.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace orvella::http {

// Why a body is not a well-formed form.
enum class FormError {
  BadDelimiterLine,     // a delimiter followed by something other than "--" or a line end
  BadPartHeader,        // a part header line that is not "name: value"
  PartHeadersTooLarge,  // a part's header block longer than MAX_PART_HEADER_BYTES
  UnexpectedEnd,        // the body ended before the closing delimiter
};
std::string_view to_string(FormError error);

inline constexpr std::size_t MAX_PART_HEADER_BYTES = 16 * 1024;

// The boundary of a Content-Type value "multipart/form-data; boundary=..."
// (type and parameter names case-insensitive, the value a token or a quoted
// string). nullopt for any other type, or when the boundary is missing, empty
// or contains control characters.
std::optional<std::string> boundary_from_content_type(std::string_view content_type);

// What a part's headers say about it; other headers are ignored.
struct PartHeaders {
  std::optional<std::string> name;      // Content-Disposition parameter "name"
  std::optional<std::string> filename;  // Content-Disposition parameter "filename", as sent
};

// Receives the events of a form in body order: for each part, one
// on_part_begin, any number of on_part_data, then on_part_end.
class PartSink {
 public:
  virtual ~PartSink() = default;
  virtual void on_part_begin(const PartHeaders& headers) = 0;
  // A slice of the current part's content: never empty, but of any size.
  virtual void on_part_data(std::string_view bytes) = 0;
  virtual void on_part_end() = 0;
};

class FormParser {
 public:
  // boundary: as returned by boundary_from_content_type.
  explicit FormParser(std::string_view boundary);

  // Consumes the whole chunk. After an error the parser stays failed and
  // every later call returns the same error.
  Result<void, FormError> feed(std::string_view chunk, PartSink& sink);
  // The body has ended: an error unless the closing delimiter was seen.
  Result<void, FormError> finish() const;

  // True between a part's on_part_begin and its on_part_end (so, after a
  // failed finish(), whether the body ended inside a part).
  bool in_part() const noexcept { return state_ == State::Content; }
  // True once the closing delimiter has been seen.
  bool complete() const noexcept { return state_ == State::Epilogue; }

 private:
  enum class State {
    Preamble,          // before the first delimiter
    AfterDelimiter,    // just after "\r\n--boundary"
    ClosingDash,       // after "\r\n--boundary-"
    Padding,           // spaces or tabs after a delimiter
    LineFeed,          // after a delimiter's "\r"
    Headers,           // in a part's header block
    Content,           // in a part's content
    Epilogue,          // after the closing delimiter
    Failed,
  };

  std::size_t scan_for_delimiter(std::string_view chunk, std::size_t pos, PartSink& sink);
  std::size_t scan_delimiter_line(std::string_view chunk, std::size_t pos);
  std::size_t scan_headers(std::string_view chunk, std::size_t pos, PartSink& sink);
  void emit(std::string_view bytes, PartSink& sink) const;
  void on_delimiter(PartSink& sink);
  void fail(FormError error);

  std::string delimiter_;  // "\r\n--" + boundary
  State state_ = State::Preamble;
  FormError error_ = FormError::UnexpectedEnd;
  std::string held_;       // a chunk's tail that may begin a delimiter
  std::string window_;     // scratch for resolving held_ against the next chunk
  std::string headers_;    // "\r\n" + the header block read so far
};

}  // namespace orvella::http
