// Feeds arbitrary text to the ffprobe document reader and, when it parses,
// to the extraction of the audio stream's figures.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/engines/audio/probe_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto probe = orvella::audio::parse_probe_output(text);
  if (!probe) {
    if (probe.error().empty()) std::abort();
    return 0;
  }
  if (auto info = orvella::audio::audio_info(*probe)) {
    volatile double sink = info->duration + info->sample_rate + info->channels;
    (void)sink;
  }
  for (const auto& stream : probe->streams) {
    if (stream.sample_rate) (void)orvella::audio::parse_sample_rate(*stream.sample_rate);
  }
  return 0;
}
