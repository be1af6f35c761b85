/*
 * Keeps live-session counters and an utterance latency histogram in relaxed atomics and writes
 * them as Prometheus families. try_open and closed must be paired: each successful try_open raises
 * the open count that closed lowers. Rendering reads each atomic separately, so a scrape that runs
 * during updates may see counts taken at slightly different moments.
 */
#include "src/app/metrics/realtime_metrics.h"

#include <algorithm>

namespace orvella::metrics {
namespace {

// Adds by a compare-and-swap loop. Each failed exchange reloads seen with the current total and
// retries, so concurrent additions are never lost.
void add_to(std::atomic<double>& total, double value) noexcept {
  double seen = total.load(std::memory_order_relaxed);
  while (!total.compare_exchange_weak(seen, seen + value, std::memory_order_relaxed)) {
  }
}

}  // namespace

// The check and the increment happen in one compare-and-swap, so two callers cannot both pass when
// only one slot remains. With max 4 and 3 open, exactly one of two racing callers gets in.
bool RealtimeMetrics::try_open(std::size_t max) noexcept {
  std::size_t seen = open_.load(std::memory_order_relaxed);
  do {
    // A max of 0 refuses every session.
    if (seen >= max) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  } while (!open_.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed));
  // total_ counts only accepted sessions.
  total_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void RealtimeMetrics::record_audio(double seconds) noexcept { add_to(audio_seconds_, seconds); }

void RealtimeMetrics::record_latency(double seconds) noexcept {
  // lower_bound finds the first bound not below seconds, so a value equal to a bound lands in that
  // bound's bucket: 0.1 goes to index 1. A value of 12 seconds is past every bound and lands at
  // index 11, the extra overflow bucket.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(LATENCY_BUCKETS.begin(), LATENCY_BUCKETS.end(), seconds) - LATENCY_BUCKETS.begin());
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  add_to(latency_sum_, seconds);
}

void RealtimeMetrics::render(TextWriter& out) const {
  out.family("orvella_realtime_sessions_open", "gauge", "Live transcription sessions open now.");
  out.sample("orvella_realtime_sessions_open", {}, std::uint64_t{open()});
  out.family("orvella_realtime_sessions_total", "counter", "Live transcription sessions accepted.");
  out.sample("orvella_realtime_sessions_total", {}, total_.load(std::memory_order_relaxed));
  out.family("orvella_realtime_sessions_refused_total", "counter",
             "Live transcription sessions refused because --max-realtime-sessions were open.");
  out.sample("orvella_realtime_sessions_refused_total", {}, refused_.load(std::memory_order_relaxed));
  out.family("orvella_realtime_audio_seconds_total", "counter", "Seconds of audio live sessions sent.");
  out.sample("orvella_realtime_audio_seconds_total", {}, audio_seconds_.load(std::memory_order_relaxed));
  out.family("orvella_realtime_transcription_latency_seconds", "histogram",
             "Time from the end of an utterance's audio to its completed transcript.");
  // Buckets are stored one per range and are summed here into the cumulative counts the format
  // expects.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < LATENCY_BUCKETS.size(); ++i) {
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    out.sample("orvella_realtime_transcription_latency_seconds_bucket", {{"le", number_text(LATENCY_BUCKETS[i])}},
               cumulative);
  }
  // Adding the overflow bucket makes the +Inf bucket equal the total count, which _count then
  // reuses.
  cumulative += buckets_.back().load(std::memory_order_relaxed);
  out.sample("orvella_realtime_transcription_latency_seconds_bucket", {{"le", "+Inf"}}, cumulative);
  out.sample("orvella_realtime_transcription_latency_seconds_sum", {}, latency_sum_.load(std::memory_order_relaxed));
  out.sample("orvella_realtime_transcription_latency_seconds_count", {}, cumulative);
}

}  // namespace orvella::metrics
