/*
 * Decodes base64 in two passes. The first pass validates the characters and padding and computes
 * the decoded size, so oversized content is refused before anything is allocated. The second pass
 * shifts six bits per symbol into an accumulator and emits each full byte. parse_data_url splits
 * the URL at the first comma and lower-cases the header. It requires the header to end in ;base64
 * and keeps the trimmed text before the first ';' as the media type. suffix_for_media_type maps
 * that type to a file suffix.
 */
#include "src/app/handlers/data_url.h"

#include <array>
#include <utility>

#include "common/text.h"

namespace orvella::handlers {
namespace {

constexpr int NOT_BASE64 = -1;

constexpr int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return NOT_BASE64;
}

constexpr bool skipped(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = text::lower_ascii(c);
  return out;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view encoded, std::size_t max_bytes) {
  std::size_t symbols = 0;
  std::size_t padding = 0;
  for (char c : encoded) {
    if (skipped(c)) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    // An alphabet symbol after any '=' is rejected, so padding can only trail the content.
    if (padding != 0 || sextet(c) == NOT_BASE64) return std::nullopt;
    ++symbols;
  }
  // A single leftover symbol carries only six bits, too few for a whole byte.
  if (symbols % 4 == 1 || padding > 2) return std::nullopt;
  if (padding != 0 && (symbols + padding) % 4 != 0) return std::nullopt;
  // Each full group of four symbols gives three bytes, and a tail of two or three symbols gives
  // one or two. Example: 6 symbols give 1*3 + (2-1) = 4 bytes.
  const std::size_t bytes = symbols / 4 * 3 + (symbols % 4 == 0 ? 0 : symbols % 4 - 1);
  if (bytes > max_bytes) return std::nullopt;

  std::string out;
  out.reserve(bytes);
  std::uint32_t group = 0;
  int bits = 0;
  for (char c : encoded) {
    if (skipped(c) || c == '=') continue;
    group = (group << 6) | static_cast<std::uint32_t>(sextet(c));
    bits += 6;
    // The masked shift emits the oldest eight unsent bits. Older bits leave the 32-bit word or
    // fall outside the 0xFF mask, so only the pending bits matter.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((group >> bits) & 0xFF));
    }
  }
  // Leftover bits of a final partial group must be zero in canonical base64;
  // other encoders are not that careful, so they are ignored.
  return out;
}

std::optional<DataUrl> parse_data_url(std::string_view text, std::size_t max_bytes) {
  constexpr std::string_view SCHEME = "data:";
  if (!text::starts_with_ignoring_case(text, SCHEME)) return std::nullopt;
  text.remove_prefix(SCHEME.size());
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string header = lower(text.substr(0, comma));
  constexpr std::string_view BASE64 = ";base64";
  if (!header.ends_with(BASE64)) return std::nullopt;
  const std::string_view type_and_parameters = std::string_view(header).substr(0, header.size() - BASE64.size());
  auto decoded = decode_base64(text.substr(comma + 1), max_bytes);
  if (!decoded) return std::nullopt;
  return DataUrl{std::string(text::trim_spaces_and_tabs(type_and_parameters.substr(0, type_and_parameters.find(';')))),
                 std::move(*decoded)};
}

std::string suffix_for_media_type(std::string_view media_type) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> SUFFIXES = {{
      {"audio/wav", ".wav"},     {"audio/x-wav", ".wav"},   {"audio/wave", ".wav"},  {"audio/vnd.wave", ".wav"},
      {"audio/mpeg", ".mp3"},    {"audio/mp3", ".mp3"},     {"audio/flac", ".flac"}, {"audio/x-flac", ".flac"},
      {"audio/ogg", ".ogg"},     {"audio/opus", ".ogg"},    {"audio/webm", ".webm"}, {"video/webm", ".webm"},
      {"audio/mp4", ".m4a"},     {"audio/x-m4a", ".m4a"},   {"audio/m4a", ".m4a"},   {"video/mp4", ".mp4"},
      {"audio/aac", ".aac"},     {"audio/aiff", ".aiff"},
  }};
  for (const auto& [type, suffix] : SUFFIXES) {
    if (type == media_type) return std::string(suffix);
  }
  return ".audio";
}

}  // namespace orvella::handlers
