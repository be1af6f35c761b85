/*
 * Accepts a client's request id when it passes is_valid_request_id, and otherwise generates one
 * from a random hexadecimal prefix and a counter.
 */
#include "src/http/request_id.h"

#include <random>

#include <fmt/format.h>

namespace orvella::http {

bool is_valid_request_id(std::string_view id) {
  if (id.empty() || id.size() > MAX_REQUEST_ID_LENGTH) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

RequestIds::RequestIds() {
  std::random_device source;
  const std::uint64_t high = source();
  const std::uint64_t low = source();
  // The first draw is shifted into the high 32 bits and combined with the second, then printed as
  // 16 zero-padded hex digits.
  prefix_ = fmt::format("{:016x}", (high << 32) ^ low);
}

std::string RequestIds::next() {
  // fetch_add returns the old value, so the first id ends in "-1".
  return fmt::format("{}-{:x}", prefix_, counter_.fetch_add(1, std::memory_order_relaxed) + 1);
}

std::string RequestIds::accept_or_generate(std::string_view incoming) {
  if (is_valid_request_id(incoming)) return std::string(incoming);
  return next();
}

}  // namespace orvella::http
