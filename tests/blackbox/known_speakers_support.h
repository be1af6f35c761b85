#pragma once
// Known speakers as clients send them: name fields, clips as file parts or
// base64 data: URLs, and a clip of one espeak-ng voice.

#include <cstdint>
#include <string>
#include <string_view>

#include "tests/support/diarize_audio.h"
#include "tests/support/multipart.h"

namespace orvella::testing {

inline std::string base64(std::string_view bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 2]);
    out += ALPHABET[group >> 18 & 63];
    out += ALPHABET[group >> 12 & 63];
    out += i + 1 < bytes.size() ? ALPHABET[group >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? ALPHABET[group & 63] : '=';
  }
  return out;
}

inline FormPart name_part(std::string name) { return form_field("known_speaker_names[]", std::move(name)); }
inline FormPart reference_file(std::string content, std::string file_name = "voice.wav") {
  return {.name = "known_speaker_references[]", .filename = std::move(file_name), .content = std::move(content)};
}
inline FormPart reference_url(const std::string& wav) {
  return form_field("known_speaker_references[]", "data:audio/wav;base64," + base64(wav));
}

// A clip of one voice saying something the recordings never say, as WAV bytes.
inline std::string clip(std::string_view voice, double pause_after = 0.3) {
  Recording clip;
  clip.say(voice, "This is my voice, recorded for the reference clip.");
  clip.pause(pause_after);
  return clip.wav();
}

}  // namespace orvella::testing
