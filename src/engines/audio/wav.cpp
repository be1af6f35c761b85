/*
 * Opens the WAV file with the shared reader and decodes it to floats, passing on the reader's
 * message when opening fails.
 */
#include "src/engines/audio/wav.h"

#include "common/wav_reader.h"

namespace orvella::audio {

Result<std::vector<float>, std::string> read_wav_f32(const std::filesystem::path& path) {
  auto reader = wav::WavReader::open(path);
  if (!reader) return fail(reader.error().message());
  return reader->decode_f32();
}

}  // namespace orvella::audio
