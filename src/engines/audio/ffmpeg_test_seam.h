#pragma once
// For tests only: a conversion whose output encoder the test picks. The
// server never picks one (it always writes 16-bit PCM WAV), so the choice is
// kept out of ConvertOptions, where production code could set it by accident.

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "src/engines/audio/ffmpeg.h"

namespace orvella::audio::test_seam {

struct EncoderChoice {
  std::optional<std::string> codec;    // -codec:a
  std::optional<std::string> bitrate;  // -b:a
};

// convert_audio with [-codec:a X] [-b:a B] after [-ac C].
Result<std::string, FFmpegError> convert_audio_encoded(const std::filesystem::path& ffmpeg_dir,
                                                       const std::filesystem::path& input,
                                                       const std::filesystem::path& output,
                                                       const ConvertOptions& options, const EncoderChoice& encoder,
                                                       const ChildControl& control = {});

}  // namespace orvella::audio::test_seam
