#pragma once
// Live transcription's share of /metrics, and the count of live sessions the
// session limit is checked against:
//
//   orvella_realtime_sessions_open                          gauge
//   orvella_realtime_sessions_total                         counter   sessions accepted
//   orvella_realtime_sessions_refused_total                 counter   refused at --max-realtime-sessions
//   orvella_realtime_audio_seconds_total                    counter   audio received by sessions
//   orvella_realtime_transcription_latency_seconds          histogram from the end of an utterance's
//                                                                     audio to its completed event
//
// Thread-safe (relaxed atomics; the open count by compare-and-swap).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "src/app/metrics/prometheus_text.h"

namespace orvella::metrics {

inline constexpr std::array<double, 11> LATENCY_BUCKETS = {0.05, 0.1, 0.25, 0.5, 0.75, 1, 1.5, 2, 3, 5, 10};

class RealtimeMetrics {
 public:
  // Counts a session as open unless `max` are open already (then counts a refusal).
  bool try_open(std::size_t max) noexcept;
  void closed() noexcept { open_.fetch_sub(1, std::memory_order_relaxed); }
  std::size_t open() const noexcept { return open_.load(std::memory_order_relaxed); }
  void record_audio(double seconds) noexcept;
  void record_latency(double seconds) noexcept;

  void render(TextWriter& out) const;

 private:
  std::atomic<std::size_t> open_{0};
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<double> audio_seconds_{0.0};
  std::array<std::atomic<std::uint64_t>, LATENCY_BUCKETS.size() + 1> buckets_{};  // last: above every bound
  std::atomic<double> latency_sum_{0.0};
};

}  // namespace orvella::metrics
