#pragma once
// The server's metrics, served by GET /metrics in Prometheus' text format.
// Recording is lock-free (relaxed atomics), so it costs a request a few
// increments; the text is built only when scraped.
//
//   orvella_http_requests_total{route,status}             counter
//   orvella_http_request_duration_seconds{route}          histogram (le buckets below)
//   orvella_audio_seconds_total{engine}                   counter   audio the engine has processed
//   orvella_processing_seconds_total{engine}              counter   wall time the engine spent on it
//   orvella_model_loaded{engine}                          gauge     1 while the engine holds its model
//   orvella_ffmpeg_children_running                       gauge
//   orvella_connections_open                              gauge
//   orvella_connections_refused_total                     counter   closed at once, a limit being reached
//   orvella_uploads_refused_total{limit}                  counter   "max_upload_bytes" or "max_audio_seconds"
//   orvella_jobs_queued, orvella_jobs_running             gauge     0 until a job source is attached
//   orvella_http_requests_by_key_total{key}               counter   requests let in by an API key, by its name
//   orvella_realtime_*                                              live sessions (realtime_metrics.h)
//
// route is the route pattern that served the request (a prefix route ends in
// "*"); requests to unknown paths are counted under "unmatched", so the
// label's values stay few. engine is "transcriber" or "diarizer". The
// real-time factor of an engine is processing seconds / audio seconds. key
// is a key's name (never the key), so its values are the keys configured.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/app/metrics/realtime_metrics.h"
#include "src/engines/engine_error.h"
#include "src/http/connection_stats.h"

namespace orvella::metrics {

inline constexpr std::string_view UNMATCHED_ROUTE = "unmatched";
// Upper bounds of the duration histogram, in seconds: health checks to hour-long recordings.
inline constexpr std::array<double, 16> DURATION_BUCKETS = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                            1,     2.5,   5,    10,    30,   60,  300, 1800};

struct JobCounts {
  std::uint64_t queued = 0;
  std::uint64_t running = 0;
};

// Values read at each scrape from the parts that own them. Any may be empty.
struct GaugeSources {
  std::function<bool()> transcriber_loaded;
  std::function<bool()> diarizer_loaded;
  std::function<std::size_t()> ffmpeg_children;
  std::shared_ptr<const http::ConnectionStats> connections;
  // The jobs module's queue, when it runs.
  std::function<JobCounts()> jobs;
};

class ServerMetrics {
 public:
  ServerMetrics();
  ServerMetrics(const ServerMetrics&) = delete;
  ServerMetrics& operator=(const ServerMetrics&) = delete;

  // Start-up only, before serving: the route patterns requests are counted
  // by (Router::patterns()), and where the gauges are read from.
  void add_routes(const std::vector<std::string>& routes);
  void set_sources(GaugeSources sources) { sources_ = std::move(sources); }

  // route: the pattern, or nullptr for an unknown path.
  void record_request(const std::string* route, unsigned status, double seconds) noexcept;
  void record_engine(Engine engine, double audio_seconds, double processing_seconds) noexcept;
  void record_upload_too_large() noexcept { uploads_too_large_.fetch_add(1, std::memory_order_relaxed); }
  void record_audio_too_long() noexcept { audio_too_long_.fetch_add(1, std::memory_order_relaxed); }
  // A request let in by the API key of this name. Lock-free once the name
  // has been seen; its first request adds its series.
  void record_key_request(std::string_view key_name);

  std::string render() const;

  // Live transcription's sessions, audio and latency.
  RealtimeMetrics realtime;

 private:
  static constexpr unsigned FIRST_STATUS = 100;
  static constexpr unsigned STATUS_COUNT = 500;  // 100-599
  struct RouteSeries {
    std::string route;
    std::unique_ptr<std::atomic<std::uint64_t>[]> by_status;    // STATUS_COUNT
    std::array<std::atomic<std::uint64_t>, DURATION_BUCKETS.size() + 1> buckets{};  // last: above every bound
    std::atomic<double> duration_sum{0.0};
  };
  struct EngineSeries {
    std::atomic<double> audio_seconds{0.0};
    std::atomic<double> processing_seconds{0.0};
  };

  RouteSeries& series_for(const std::string* route) noexcept;

  std::unique_ptr<RouteSeries> make_series(std::string route) const;

  std::vector<std::unique_ptr<RouteSeries>> routes_;  // the first one is "unmatched"
  std::unordered_map<std::string, std::size_t> index_;
  std::array<EngineSeries, 2> engines_;
  std::atomic<std::uint64_t> uploads_too_large_{0};
  std::atomic<std::uint64_t> audio_too_long_{0};
  mutable std::shared_mutex keys_mutex_;
  std::map<std::string, std::unique_ptr<std::atomic<std::uint64_t>>, std::less<>> by_key_;  // guarded by keys_mutex_
  GaugeSources sources_;
};

}  // namespace orvella::metrics
