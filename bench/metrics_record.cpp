// What counting a request for the metrics costs: ServerMetrics::record_request
// (one status counter, one histogram bucket, the duration sum), alone and from
// two threads at once, and the API-key check of one presented key against
// two keys in force. Rendering the text (what a scrape costs) is measured
// too, with every route of the server holding counts.
//
//   build/bench/bench_metrics_record --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "src/app/access/api_keys.h"
#include "src/app/metrics/server_metrics.h"

namespace {

const std::vector<std::string> ROUTES = {"/", "/health", "/ready", "/metrics", "/transcribe", "/diarize",
                                         "/inference", "/v1/audio/transcriptions", "/v1/models", "/v1/models/*"};

orvella::metrics::ServerMetrics& shared_metrics() {
  static orvella::metrics::ServerMetrics metrics;
  static const bool routes_added = (metrics.add_routes(ROUTES), true);
  (void)routes_added;
  return metrics;
}

void BM_RecordRequest(benchmark::State& state) {
  auto& metrics = shared_metrics();
  const std::string* route = &ROUTES[1];
  double seconds = 0.00002;
  for (auto _ : state) {
    metrics.record_request(route, 200, seconds);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RecordRequest)->Threads(1)->Threads(2);

void BM_CheckApiKey(benchmark::State& state) {
  auto keys = orvella::access::ApiKeys::create(
      {"other-key-fedcba9876543210", "bench-key-0123456789abcdef0123456789abcdef"}, std::nullopt);
  const std::string presented = "bench-key-0123456789abcdef0123456789abcdef";
  for (auto _ : state) benchmark::DoNotOptimize((*keys)->accepts(presented));
}
BENCHMARK(BM_CheckApiKey);

void BM_RenderScrape(benchmark::State& state) {
  orvella::metrics::ServerMetrics metrics;
  metrics.add_routes(ROUTES);
  for (const auto& route : ROUTES)
    for (unsigned status : {200u, 400u, 401u, 404u, 500u}) metrics.record_request(&route, status, 0.01);
  for (auto _ : state) benchmark::DoNotOptimize(metrics.render());
}
BENCHMARK(BM_RenderScrape);

}  // namespace
