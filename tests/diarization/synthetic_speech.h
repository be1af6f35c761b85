#pragma once
// Speech from espeak-ng, resampled by sox to 16 kHz mono 16-bit samples.

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace orvella::diarization::testing {

// Empty when espeak-ng or sox is missing (callers skip). The text must not
// contain double quotes.
inline std::vector<std::int16_t> synthesize(const std::string& voice_options, const std::string& text) {
  const std::string command = "espeak-ng " + voice_options + " --stdout \"" + text +
                              "\" 2>/dev/null | sox -t wav - -r 16000 -c 1 -b 16 -e signed-integer -t raw - "
                              "2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::vector<std::int16_t> samples;
  std::int16_t buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, sizeof(std::int16_t), std::size(buffer), pipe.get())) > 0) {
    samples.insert(samples.end(), buffer, buffer + got);
  }
  return samples;
}

}  // namespace orvella::diarization::testing
