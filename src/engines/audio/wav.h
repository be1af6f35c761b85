#pragma once
// Float samples for the recognizer.

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace orvella::audio {

// Every sample of the WAV file in file order, channels interleaved as stored:
// integers divided by 2^(bits-1) in single precision, 32-bit floats as stored.
// A file cut short inside its data gives the complete samples before the cut.
// The error is the WAV reader's message.
Result<std::vector<float>, std::string> read_wav_f32(const std::filesystem::path& path);

}  // namespace orvella::audio
