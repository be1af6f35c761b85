/*
 * Draws 16 bytes from getrandom, retrying on interruption and on short reads. It then encodes them
 * six bits at a time with a 64-symbol alphabet.
 */
#include "src/app/jobs/job_id.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace orvella::jobs {

Result<std::string, std::error_code> new_job_id() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    auto n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::error_code(errno, std::generic_category()));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string id;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (auto byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      id += ALPHABET[(buffer >> bits) & 63u];
    }
  }
  // Every 3 bytes give 4 symbols. The 16 bytes give 21 full symbols plus 2 leftover bits padded
  // with zeros, 22 symbols in all.
  if (bits > 0) id += ALPHABET[(buffer << (6 - bits)) & 63u];
  return id;
}

}  // namespace orvella::jobs
