/*
 * Opens the file, decodes it to 16-bit samples and pairs them with the header's sample rate;
 * either step's failure returns that error's message.
 */
#include "diarization/wav.h"

#include <filesystem>

#include "common/wav_reader.h"

namespace orvella::diarization {

Result<WavSamples, std::string> read_wav_i16(std::string_view path) {
  auto reader = wav::WavReader::open(std::filesystem::path(path));
  if (!reader) return fail(reader.error().message());
  auto samples = reader->decode_i16();
  if (!samples) return fail(samples.error().message());
  return WavSamples{std::move(*samples), reader->layout().sample_rate};
}

}  // namespace orvella::diarization
