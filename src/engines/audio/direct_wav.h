#pragma once
// Recognising the one kind of file both sample readers take exactly as it
// is, and counting what such a file really holds.
//
// Only a RIFF WAV with 16-bit integer PCM at 16 kHz mono whose data chunk
// lies wholly inside the file qualifies. The count comes from the data
// chunk, checked against the file's size on disk, never from what a probe
// or the RIFF size field claims. Chunks ahead of the data (tags of any size)
// are stepped over by their headers, as the readers step over them.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

namespace orvella::audio {

// What a WAV reader needs of a file to know its layout, gathered without
// reading what lies between: the RIFF header, the first fmt chunk and the
// data chunk's header, in that order, and where the samples start.
struct WavHeader {
  std::vector<std::uint8_t> image;
  std::uint64_t data_offset = 0;
};

// Walks the chunks of the file `in` (of `size` bytes) by their headers, so
// tags of any size ahead of the samples are stepped over. Nothing when the
// walk meets no data chunk within its first 4096 chunks, an unusually large
// fmt chunk, or a chunk header it cannot read.
std::optional<WavHeader> read_wav_header(std::ifstream& in, std::uint64_t size);

// The sample count of such a file; nothing for any other file (another
// container such as RF64, another encoding, rate or channel count, a header
// the readers reject, a data chunk claiming more than the file holds, or a
// file that cannot be read).
std::optional<std::uint64_t> direct_wav_samples(const std::filesystem::path& path);

}  // namespace orvella::audio
