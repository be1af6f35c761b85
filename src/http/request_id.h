#pragma once
// The id that follows one request through the answer's X-Request-Id header
// and every log line it causes.
//
// A client's own X-Request-Id is kept when it is 1 to 64 characters of
// [A-Za-z0-9._-]; anything else (absent, too long, other characters, which
// could forge log fields or headers) is replaced by a generated id.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvella::http {

inline constexpr std::size_t MAX_REQUEST_ID_LENGTH = 64;
inline constexpr std::string_view REQUEST_ID_HEADER = "X-Request-Id";

bool is_valid_request_id(std::string_view id);

// Generated ids: a random 64-bit prefix drawn when the generator is made and
// a counter, both in hexadecimal ("3f9a0c1d22e4b7a1-2a"): unique within the
// process and, with high likelihood, across restarts, at the cost of one
// atomic increment.
class RequestIds {
 public:
  RequestIds();
  std::string next();
  // The client's id when valid, otherwise next().
  std::string accept_or_generate(std::string_view incoming);

 private:
  std::string prefix_;
  std::atomic<std::uint64_t> counter_{0};
};

}  // namespace orvella::http
