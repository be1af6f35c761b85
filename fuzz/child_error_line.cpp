// Feeds arbitrary bytes, as a child's error output, to the one-line summary
// that reaches answers and the log: it must stay bounded, on one line, and
// printable ASCII whatever the child wrote.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/engines/audio/child_error_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first bytes pick a bound, the rest is the output.
  const std::size_t bound = size > 0 ? 4 + data[0] : orvella::audio::CHILD_ERROR_LINE_BYTES;
  const auto line = orvella::audio::child_error_line(bytes, {{"/tmp/.tmpAb12Cd.wav", "input"}}, bound);
  if (line.size() > bound) std::abort();
  for (char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) std::abort();
  }
  return 0;
}
