#pragma once
// Reading any stretch of a prepared recording (a 16 kHz mono 16-bit PCM WAV,
// see PreparedAudio) straight from its place in the file: cutting a chunk
// costs one read of its bytes instead of a child process and a second file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace orvella::audio {

class PcmRange {
 public:
  // Reads the header of a prepared recording holding `samples` samples (the
  // count PreparedAudio established). Errors: the WAV reader's message, or
  // "not 16 kHz mono 16-bit PCM" for any other layout.
  static Result<PcmRange, std::string> open(const std::filesystem::path& path, std::uint64_t samples);

  // The samples from `first` on, at most `count` of them and never past the
  // recording's end, scaled as read_wav_f32 scales them (1 / 32768).
  Result<std::vector<float>, std::string> read(std::uint64_t first, std::uint64_t count) const;

  // The same for a stretch in seconds, rounded to the nearest samples.
  Result<std::vector<float>, std::string> read_seconds(double offset, double length) const;

  std::uint64_t samples() const noexcept { return samples_; }

 private:
  PcmRange(std::filesystem::path path, std::uint64_t data_offset, std::uint64_t samples)
      : path_(std::move(path)), data_offset_(data_offset), samples_(samples) {}

  std::filesystem::path path_;
  std::uint64_t data_offset_;
  std::uint64_t samples_;
};

}  // namespace orvella::audio
