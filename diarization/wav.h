#pragma once
// 16-bit samples and the sample rate for the diarizer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace orvella::diarization {

struct WavSamples {
  std::vector<std::int16_t> samples;  // file order, channels interleaved, unscaled
  std::uint32_t sample_rate = 0;      // from the header
};

// Reads an integer WAV of at most 16 bits (8-bit samples widened to
// -128..127). Float samples, wider samples and a file cut short inside its
// data fail with the WAV reader's message, and no samples are returned.
Result<WavSamples, std::string> read_wav_i16(std::string_view path);

}  // namespace orvella::diarization
