#pragma once
// Elapsed wall time on the monotonic clock, in seconds, for the timing
// figures of answers and log lines.

#include <chrono>

namespace orvella {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace orvella
