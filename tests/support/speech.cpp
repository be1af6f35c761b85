/*
 * Runs espeak-ng piped through sox in a shell and reads the raw 16-bit samples from the pipe.
 */
#include "tests/support/speech.h"

#include <cstdio>
#include <iterator>
#include <memory>
#include <string>

namespace orvella::testing {

std::vector<std::int16_t> speak(std::string_view voice, std::string_view text) {
  // Both tools' error output goes to /dev/null, so a missing tool gives no samples rather than
  // noise in the test log.
  const std::string command = "espeak-ng " + std::string(voice) + " --stdout \"" + std::string(text) +
                              "\" 2>/dev/null | sox -t wav - -r 16000 -c 1 -b 16 -e signed-integer -t raw - "
                              "2>/dev/null";
  // pclose as the deleter waits for the shell once reading ends.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::vector<std::int16_t> samples;
  std::int16_t buffer[4096];
  std::size_t got = 0;
  // fread counts whole samples, so a trailing odd byte would be dropped.
  while ((got = std::fread(buffer, sizeof(std::int16_t), std::size(buffer), pipe.get())) > 0) {
    samples.insert(samples.end(), buffer, buffer + got);
  }
  return samples;
}

}  // namespace orvella::testing
