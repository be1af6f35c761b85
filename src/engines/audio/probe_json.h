#pragma once
// Reading the JSON document ffprobe writes with
// "-print_format json -show_format -show_streams".
//
// Only these keys are read; every other key is skipped whatever its value:
//   {"streams": [{"codec_type": string, "sample_rate": string,
//                 "channels": u32}, ...],            (required)
//    "format": {"duration": string}}                 (optional)
// A listed key that is null reads as absent. A listed key twice in one
// object, a missing "streams", a value of the wrong JSON type, and anything
// but whitespace after the document are errors. Messages read like
//   missing field `streams`
//   duplicate field `channels`
//   invalid type: integer `16000`, expected a string
//   invalid value: integer `-1`, expected u32
// or, for malformed JSON, the JSON parser's own message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace orvella::audio {

struct ProbeStream {
  std::optional<std::string> codec_type;
  std::optional<std::string> sample_rate;
  std::optional<std::uint32_t> channels;
};

struct ProbeFormat {
  std::optional<std::string> duration;
};

struct ProbeOutput {
  std::vector<ProbeStream> streams;
  std::optional<ProbeFormat> format;
};

// What preparation needs to know about a file; 0 means unknown.
struct AudioInfo {
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  double duration = 0.0;  // seconds

  bool operator==(const AudioInfo&) const = default;
};

Result<ProbeOutput, std::string> parse_probe_output(std::string_view json);

// Sample rate, channels and duration from the first stream whose codec_type
// is exactly "audio", and the format section; nullopt when there is no such
// stream.
std::optional<AudioInfo> audio_info(const ProbeOutput& probe);

// An optional "+" and decimal digits fitting in 32 bits; anything else gives 0.
std::uint32_t parse_sample_rate(std::string_view text);
// A finite decimal number, optionally signed ("12.5", "-3", ".5", "1e3");
// anything else (including "inf", "nan", "N/A" and overflow) gives 0.0.
double parse_duration(std::string_view text);

}  // namespace orvella::audio
