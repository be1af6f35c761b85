#pragma once
// data: URLs with base64 content (RFC 2397), the form in which OpenAI's
// clients send known speakers' voice clips: "data:audio/wav;base64,UklGR...".

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvella::handlers {

struct DataUrl {
  std::string media_type;  // lower-cased, parameters dropped ("audio/wav"); empty when none was given
  std::string content;     // the decoded bytes
};

// The URL's media type and decoded content, or nullopt when it is not a
// base64 data: URL: the "data:" scheme (any letter case), a media type with
// optional parameters, ";base64" as the last parameter, a comma, then the
// standard base64 alphabet with or without "=" padding. Line breaks and
// spaces inside the content are skipped. Content that would decode to more
// than max_bytes is refused without being decoded.
std::optional<DataUrl> parse_data_url(std::string_view text, std::size_t max_bytes);

// Standard base64 (line breaks and spaces skipped): the alphabet, then at
// most two "=" at the end, where they complete the last group of four.
// nullopt for anything else, or for content that would decode to more than
// max_bytes (refused without being decoded).
std::optional<std::string> decode_base64(std::string_view encoded, std::size_t max_bytes);

// The file-name suffix FFmpeg best recognises content of a media type by
// (".wav" for "audio/wav", ".mp3" for "audio/mpeg", ...); ".audio", which
// names no format, for any other type, so that FFmpeg goes by the content.
std::string suffix_for_media_type(std::string_view media_type);

}  // namespace orvella::handlers
