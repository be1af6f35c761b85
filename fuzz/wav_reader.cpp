// Feeds arbitrary bytes to the WAV reader as a file image and decodes
// whatever it accepts through both sample paths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/wav_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reader = orvella::wav::WavReader::parse(std::vector<std::uint8_t>(data, data + size));
  if (!reader) {
    // Every failure must carry a text for the user.
    if (reader.error().message().empty()) std::abort();
    return 0;
  }
  if (reader->complete_samples() > reader->declared_samples()) std::abort();
  auto floats = reader->decode_f32();
  if (floats.size() != reader->complete_samples()) std::abort();
  auto ints = reader->decode_i16();
  if (ints && ints->size() != reader->declared_samples()) std::abort();
  return 0;
}
