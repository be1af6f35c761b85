/*
 * Collects per-route request counts and durations, per-engine audio and processing time, refusal
 * counts and per-key request counts. render turns them, together with gauges read from
 * GaugeSources, into one Prometheus text. The route table is fixed by add_routes at start-up, so
 * recording reads it without locks. Only the per-key map takes a shared mutex, and it takes
 * exclusive access only when a key name first appears. render skips zero request counts and empty
 * histograms, then appends the realtime families.
 */
#include "src/app/metrics/server_metrics.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/app/metrics/prometheus_text.h"

namespace orvella::metrics {
namespace {

// Indexed by engine_index: transcriber is 0, and every other engine maps to 1.
constexpr std::array<std::string_view, 2> ENGINE_NAMES = {"transcriber", "diarizer"};

std::size_t engine_index(Engine engine) { return engine == Engine::Transcriber ? 0 : 1; }

// Compare-and-swap addition, retried with the reloaded total until no other thread has changed it
// in between.
void add(std::atomic<double>& total, double amount) noexcept {
  double seen = total.load(std::memory_order_relaxed);
  while (!total.compare_exchange_weak(seen, seen + amount, std::memory_order_relaxed)) {
  }
}

}  // namespace

std::unique_ptr<ServerMetrics::RouteSeries> ServerMetrics::make_series(std::string route) const {
  auto series = std::make_unique<RouteSeries>();
  series->route = std::move(route);
  // The array form of make_unique value-initializes, so all STATUS_COUNT counters start at zero.
  series->by_status = std::make_unique<std::atomic<std::uint64_t>[]>(STATUS_COUNT);
  return series;
}

// Index 0 is the unmatched series, created before any route so that series_for can always fall
// back to front().
ServerMetrics::ServerMetrics() { routes_.push_back(make_series(std::string(UNMATCHED_ROUTE))); }

void ServerMetrics::add_routes(const std::vector<std::string>& routes) {
  for (const auto& route : routes) {
    // Duplicate patterns are skipped, so each pattern keeps a single series. The index records
    // routes_.size() before the push, which is the new element's position.
    if (index_.contains(route)) continue;
    index_.emplace(route, routes_.size());
    routes_.push_back(make_series(route));
  }
}

ServerMetrics::RouteSeries& ServerMetrics::series_for(const std::string* route) noexcept {
  if (route) {
    if (auto it = index_.find(*route); it != index_.end()) return *routes_[it->second];
  }
  // A nullptr route and a pattern that was never added both fall back to the unmatched series.
  return *routes_.front();
}

void ServerMetrics::record_request(const std::string* route, unsigned status, double seconds) noexcept {
  RouteSeries& series = series_for(route);
  // A status outside 100–599 still counts toward the duration histogram but toward no status
  // series.
  if (status >= FIRST_STATUS && status < FIRST_STATUS + STATUS_COUNT)
    series.by_status[status - FIRST_STATUS].fetch_add(1, std::memory_order_relaxed);
  // A value equal to a bound lands in that bound's bucket. 2 seconds goes to the 2.5 bucket at
  // index 9, and anything over 1800 goes to the overflow bucket at index 16.
  const auto bound = std::lower_bound(DURATION_BUCKETS.begin(), DURATION_BUCKETS.end(), seconds);
  series.buckets[static_cast<std::size_t>(bound - DURATION_BUCKETS.begin())].fetch_add(1, std::memory_order_relaxed);
  add(series.duration_sum, seconds);
}

void ServerMetrics::record_engine(Engine engine, double audio_seconds, double processing_seconds) noexcept {
  EngineSeries& series = engines_[engine_index(engine)];
  add(series.audio_seconds, audio_seconds);
  add(series.processing_seconds, processing_seconds);
}

void ServerMetrics::record_key_request(std::string_view key_name) {
  {
    // The first attempt is made under a shared lock, so concurrent requests for known keys can
    // increment in parallel.
    std::shared_lock lock(keys_mutex_);
    if (auto found = by_key_.find(key_name); found != by_key_.end()) {
      found->second->fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  // Another thread may have inserted the name between the two locks. The entry is therefore looked
  // up again and created only if it is still null.
  std::unique_lock lock(keys_mutex_);
  auto& count = by_key_[std::string(key_name)];
  if (!count) count = std::make_unique<std::atomic<std::uint64_t>>(0);
  count->fetch_add(1, std::memory_order_relaxed);
}

std::string ServerMetrics::render() const {
  TextWriter out;
  out.family("orvella_http_requests_total", "counter", "HTTP requests answered, by route pattern and status code.");
  for (const auto& series : routes_) {
    for (unsigned i = 0; i < STATUS_COUNT; ++i) {
      const auto count = series->by_status[i].load(std::memory_order_relaxed);
      if (count == 0) continue;
      const auto status = std::to_string(FIRST_STATUS + i);
      out.sample("orvella_http_requests_total", {{"route", series->route}, {"status", status}}, count);
    }
  }

  out.family("orvella_http_request_duration_seconds", "histogram",
             "Time from a request's head to its answer, by route pattern.");
  for (const auto& series : routes_) {
    std::uint64_t cumulative = 0;
    // Buckets are copied first so that the total and the cumulative sums come from one snapshot.
    // This keeps the +Inf bucket and _count equal to the last cumulative value.
    std::array<std::uint64_t, DURATION_BUCKETS.size() + 1> counts{};
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = series->buckets[i].load(std::memory_order_relaxed);
    std::uint64_t total = 0;
    for (auto c : counts) total += c;
    // Routes with no requests yet emit no histogram lines.
    if (total == 0) continue;
    for (std::size_t i = 0; i < DURATION_BUCKETS.size(); ++i) {
      cumulative += counts[i];
      const auto le = number_text(DURATION_BUCKETS[i]);
      out.sample("orvella_http_request_duration_seconds_bucket", {{"route", series->route}, {"le", le}}, cumulative);
    }
    out.sample("orvella_http_request_duration_seconds_bucket", {{"route", series->route}, {"le", "+Inf"}}, total);
    out.sample("orvella_http_request_duration_seconds_sum", {{"route", series->route}},
               series->duration_sum.load(std::memory_order_relaxed));
    out.sample("orvella_http_request_duration_seconds_count", {{"route", series->route}}, total);
  }

  out.family("orvella_audio_seconds_total", "counter", "Seconds of audio processed, by engine.");
  for (std::size_t i = 0; i < engines_.size(); ++i)
    out.sample("orvella_audio_seconds_total", {{"engine", ENGINE_NAMES[i]}},
               engines_[i].audio_seconds.load(std::memory_order_relaxed));
  out.family("orvella_processing_seconds_total", "counter",
             "Wall-clock seconds spent processing audio, by engine (divided by audio seconds: the real-time factor).");
  for (std::size_t i = 0; i < engines_.size(); ++i)
    out.sample("orvella_processing_seconds_total", {{"engine", ENGINE_NAMES[i]}},
               engines_[i].processing_seconds.load(std::memory_order_relaxed));

  out.family("orvella_model_loaded", "gauge", "1 while the engine holds its model in memory, else 0.");
  // These point to the two std::function members, in ENGINE_NAMES order; an empty function reads
  // as not loaded.
  const std::array<const std::function<bool()>*, 2> loaded = {&sources_.transcriber_loaded,
                                                              &sources_.diarizer_loaded};
  for (std::size_t i = 0; i < loaded.size(); ++i)
    out.sample("orvella_model_loaded", {{"engine", ENGINE_NAMES[i]}},
               std::uint64_t{*loaded[i] && (*loaded[i])() ? 1u : 0u});

  out.family("orvella_ffmpeg_children_running", "gauge", "FFmpeg and ffprobe processes running now.");
  out.sample("orvella_ffmpeg_children_running", {},
             std::uint64_t{sources_.ffmpeg_children ? sources_.ffmpeg_children() : 0});

  const auto* connections = sources_.connections.get();
  out.family("orvella_connections_open", "gauge", "Client connections open now.");
  // A negative open count from the connection stats is clamped to 0.
  out.sample("orvella_connections_open", {},
             static_cast<double>(connections ? std::max<std::int64_t>(connections->open(), 0) : 0));
  out.family("orvella_connections_refused_total", "counter",
             "Connections closed as soon as accepted because a connection limit was reached.");
  out.sample("orvella_connections_refused_total", {}, connections ? connections->refused_total() : 0);

  out.family("orvella_uploads_refused_total", "counter", "Uploads refused for exceeding a limit, by limit.");
  out.sample("orvella_uploads_refused_total", {{"limit", "max_upload_bytes"}},
             uploads_too_large_.load(std::memory_order_relaxed));
  out.sample("orvella_uploads_refused_total", {{"limit", "max_audio_seconds"}},
             audio_too_long_.load(std::memory_order_relaxed));

  {
    std::shared_lock lock(keys_mutex_);
    // The key family's header appears only after at least one key has been seen.
    if (!by_key_.empty())
      out.family("orvella_http_requests_by_key_total", "counter",
                 "HTTP requests answered, by the name of the API key that made them.");
    for (const auto& [name, count] : by_key_)
      out.sample("orvella_http_requests_by_key_total", {{"key", name}}, count->load(std::memory_order_relaxed));
  }

  // Without a job source, both job gauges read 0.
  const JobCounts jobs = sources_.jobs ? sources_.jobs() : JobCounts{};
  out.family("orvella_jobs_queued", "gauge", "Transcription jobs accepted and waiting to run.");
  out.sample("orvella_jobs_queued", {}, jobs.queued);
  out.family("orvella_jobs_running", "gauge", "Transcription jobs running now.");
  out.sample("orvella_jobs_running", {}, jobs.running);
  // The realtime families come last, after every server family.
  realtime.render(out);
  return out.text();
}

}  // namespace orvella::metrics
