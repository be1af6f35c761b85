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
#include <optional>

namespace orvella::audio {

// The sample count of such a file; nothing for any other file (another
// container such as RF64, another encoding, rate or channel count, a header
// the readers reject, a data chunk claiming more than the file holds, or a
// file that cannot be read).
std::optional<std::uint64_t> direct_wav_samples(const std::filesystem::path& path);

}  // namespace orvella::audio
