#include "src/http/multipart.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/text.h"

namespace orvella::http {
namespace {

constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view BLANK_LINE = "\r\n\r\n";

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

using text::equals_ignoring_case;
using text::trim_spaces_and_tabs;

// Header field-name characters.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

struct Parameter {
  std::string_view name;
  std::string value;
};

// A header value of the form `main-value *( ";" name "=" value )`, where a
// value is a token or a quoted string.
struct ParameterizedValue {
  std::string_view main;
  std::vector<Parameter> parameters;

  // The first parameter of that name (names compare case-insensitively).
  const std::string* find(std::string_view name) const {
    for (const auto& p : parameters) {
      if (equals_ignoring_case(p.name, name)) return &p.value;
    }
    return nullptr;
  }
};

// Reads a quoted string whose opening quote is at text[pos]; advances pos past
// the closing quote. Browsers do not escape backslashes in file names
// ("C:\dir\a.wav") while other clients write \" and \\, so only those two
// escapes are undone and any other backslash is kept. nullopt when the
// closing quote is missing.
std::optional<std::string> read_quoted(std::string_view text, std::size_t& pos) {
  std::string value;
  for (++pos; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '\\' && pos + 1 < text.size() && (text[pos + 1] == '"' || text[pos + 1] == '\\')) {
      value += text[++pos];
    } else if (c == '"') {
      ++pos;
      return value;
    } else {
      value += c;
    }
  }
  return std::nullopt;
}

ParameterizedValue parse_parameterized(std::string_view text) {
  ParameterizedValue out;
  std::size_t pos = std::min(text.find(';'), text.size());
  out.main = trim_spaces_and_tabs(text.substr(0, pos));
  while (pos < text.size()) {
    ++pos;  // the ';'
    const std::size_t name_start = pos;
    while (pos < text.size() && text[pos] != '=' && text[pos] != ';') ++pos;
    const std::string_view name = trim_spaces_and_tabs(text.substr(name_start, pos - name_start));
    if (pos == text.size() || text[pos] == ';') continue;  // a parameter without a value
    ++pos;  // the '='
    while (pos < text.size() && is_space_or_tab(text[pos])) ++pos;
    std::string value;
    if (pos < text.size() && text[pos] == '"') {
      auto quoted = read_quoted(text, pos);
      if (!quoted) break;  // unterminated: this and any later parameter are unusable
      value = std::move(*quoted);
      while (pos < text.size() && text[pos] != ';') ++pos;  // stray text after the quote
    } else {
      const std::size_t value_start = pos;
      while (pos < text.size() && text[pos] != ';') ++pos;
      value = std::string(trim_spaces_and_tabs(text.substr(value_start, pos - value_start)));
    }
    if (!name.empty()) out.parameters.push_back({name, std::move(value)});
  }
  return out;
}

// Parses a header block (lines separated by CRLF, no trailing CRLF).
std::optional<PartHeaders> parse_part_headers(std::string_view block) {
  PartHeaders headers;
  bool seen_disposition = false;
  while (!block.empty()) {
    const std::size_t end = std::min(block.find(CRLF), block.size());
    const std::string_view line = block.substr(0, end);
    block.remove_prefix(std::min(end + CRLF.size(), block.size()));

    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_token_char)) return std::nullopt;
    const std::string_view value = trim_spaces_and_tabs(line.substr(colon + 1));
    if (std::any_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; })) {
      return std::nullopt;
    }
    if (seen_disposition || !equals_ignoring_case(name, "Content-Disposition")) continue;
    seen_disposition = true;
    const ParameterizedValue disposition = parse_parameterized(value);
    if (const auto* n = disposition.find("name")) headers.name = *n;
    if (const auto* f = disposition.find("filename")) headers.filename = *f;
  }
  return headers;
}

}  // namespace

std::string_view to_string(FormError error) {
  switch (error) {
    case FormError::BadDelimiterLine:
      return "malformed boundary line in multipart body";
    case FormError::BadPartHeader:
      return "malformed part header in multipart body";
    case FormError::PartHeadersTooLarge:
      return "part headers in multipart body are too large";
    case FormError::UnexpectedEnd:
      return "multipart body ended before its closing boundary";
  }
  return "malformed multipart body";
}

std::optional<std::string> boundary_from_content_type(std::string_view content_type) {
  const ParameterizedValue value = parse_parameterized(content_type);
  if (!equals_ignoring_case(value.main, "multipart/form-data")) return std::nullopt;
  const std::string* boundary = value.find("boundary");
  if (boundary == nullptr || boundary->empty()) return std::nullopt;
  if (std::any_of(boundary->begin(), boundary->end(), is_control)) return std::nullopt;
  return *boundary;
}

FormParser::FormParser(std::string_view boundary) : delimiter_("\r\n--") {
  delimiter_ += boundary;
  // The first delimiter may open the body without a line break before it:
  // start as if the body were preceded by one.
  held_ = CRLF;
}

Result<void, FormError> FormParser::feed(std::string_view chunk, PartSink& sink) {
  std::size_t pos = 0;
  while (pos < chunk.size() && state_ != State::Failed) {
    switch (state_) {
      case State::Preamble:
      case State::Content:
        pos = scan_for_delimiter(chunk, pos, sink);
        break;
      case State::AfterDelimiter:
      case State::ClosingDash:
      case State::Padding:
      case State::LineFeed:
        pos = scan_delimiter_line(chunk, pos);
        break;
      case State::Headers:
        pos = scan_headers(chunk, pos, sink);
        break;
      case State::Epilogue:
        pos = chunk.size();
        break;
      case State::Failed:
        break;
    }
  }
  if (state_ == State::Failed) return orvella::fail(error_);
  return {};
}

Result<void, FormError> FormParser::finish() const {
  if (state_ == State::Epilogue) return {};
  return orvella::fail(state_ == State::Failed ? error_ : FormError::UnexpectedEnd);
}

void FormParser::emit(std::string_view bytes, PartSink& sink) const {
  if (state_ == State::Content && !bytes.empty()) sink.on_part_data(bytes);
}

void FormParser::on_delimiter(PartSink& sink) {
  const bool ends_part = state_ == State::Content;
  state_ = State::AfterDelimiter;
  if (ends_part) sink.on_part_end();
}

void FormParser::fail(FormError error) {
  state_ = State::Failed;
  error_ = error;
}

// Finds the next delimiter, passing the bytes before it on as content (or
// dropping them in the preamble). A chunk's tail that could be the start of
// a delimiter is held back until the next chunk decides it.
std::size_t FormParser::scan_for_delimiter(std::string_view chunk, std::size_t pos, PartSink& sink) {
  const std::string_view rest = chunk.substr(pos);
  const std::size_t length = delimiter_.size();

  if (!held_.empty()) {
    // held_ is a proper prefix of the delimiter; a delimiter starting inside
    // it ends within the first `length` bytes of this chunk.
    const std::size_t held_size = held_.size();
    window_.assign(held_);
    window_.append(rest.substr(0, std::min(rest.size(), length)));
    const std::string_view window = window_;
    for (std::size_t start = 0; start < held_size; ++start) {
      const std::string_view candidate = window.substr(start);
      if (candidate.size() >= length) {
        if (candidate.substr(0, length) != delimiter_) continue;
        emit(std::string_view(held_).substr(0, start), sink);
        held_.clear();
        on_delimiter(sink);
        return pos + start + length - held_size;
      }
      if (std::string_view(delimiter_).substr(0, candidate.size()) == candidate) {
        // Still undecided: the whole chunk joined the window.
        emit(std::string_view(held_).substr(0, start), sink);
        held_.assign(candidate);
        return chunk.size();
      }
    }
    emit(held_, sink);
    held_.clear();
  }

  // Every delimiter starts with '\r', which a boundary cannot contain, so
  // jumping between '\r's finds them in linear time.
  std::size_t at = 0;
  while (at < rest.size()) {
    const void* found = std::memchr(rest.data() + at, '\r', rest.size() - at);
    if (found == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const char*>(found) - rest.data());
    const std::string_view candidate = rest.substr(at);
    if (candidate.size() >= length) {
      if (candidate.substr(0, length) == delimiter_) {
        emit(rest.substr(0, at), sink);
        on_delimiter(sink);
        return pos + at + length;
      }
    } else if (std::string_view(delimiter_).substr(0, candidate.size()) == candidate) {
      emit(rest.substr(0, at), sink);
      held_.assign(candidate);
      return chunk.size();
    }
    ++at;
  }
  emit(rest, sink);
  return chunk.size();
}

// After "\r\n--boundary": "--" closes the form; otherwise optional spaces or
// tabs and a line end open the next part.
std::size_t FormParser::scan_delimiter_line(std::string_view chunk, std::size_t pos) {
  for (; pos < chunk.size(); ++pos) {
    const char c = chunk[pos];
    switch (state_) {
      case State::AfterDelimiter:
        if (c == '-') {
          state_ = State::ClosingDash;
          continue;
        }
        [[fallthrough]];
      case State::Padding:
        if (is_space_or_tab(c)) {
          state_ = State::Padding;
        } else if (c == '\r') {
          state_ = State::LineFeed;
        } else {
          fail(FormError::BadDelimiterLine);
          return pos;
        }
        continue;
      case State::ClosingDash:
        if (c != '-') {
          fail(FormError::BadDelimiterLine);
          return pos;
        }
        state_ = State::Epilogue;
        return pos + 1;
      case State::LineFeed:
        if (c != '\n') {
          fail(FormError::BadDelimiterLine);
          return pos;
        }
        state_ = State::Headers;
        // Begin as if after a line end, so an empty header block is just "\r\n".
        headers_.assign(CRLF);
        return pos + 1;
      default:
        return pos;
    }
  }
  return pos;
}

std::size_t FormParser::scan_headers(std::string_view chunk, std::size_t pos, PartSink& sink) {
  const std::string_view rest = chunk.substr(pos);
  // headers_ holds the leading "\r\n", the header lines and the blank line.
  const std::size_t capacity = CRLF.size() + MAX_PART_HEADER_BYTES + BLANK_LINE.size();
  const std::size_t before = headers_.size();
  headers_.append(rest.substr(0, std::min(rest.size(), capacity - before)));

  const std::size_t end = headers_.find(BLANK_LINE, before >= 3 ? before - 3 : 0);
  if (end == std::string::npos) {
    if (headers_.size() >= capacity) {
      fail(FormError::PartHeadersTooLarge);
      return pos;
    }
    return chunk.size();
  }
  const std::string_view block = end == 0 ? std::string_view() : std::string_view(headers_).substr(CRLF.size(), end - CRLF.size());
  auto headers = parse_part_headers(block);
  if (!headers) {
    fail(FormError::BadPartHeader);
    return pos;
  }
  const std::size_t consumed = end + BLANK_LINE.size() - before;
  headers_.clear();
  state_ = State::Content;
  sink.on_part_begin(*headers);
  return pos + consumed;
}

}  // namespace orvella::http
