// Filterbank throughput. The figure to watch is the time per second of audio:
// at 1000x real time one second must take at most 1 ms.
//   build-*/bench/bench_fbank --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
// Run it pinned to one core (taskset -c 0) for a single-core figure.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "diarization/fbank.h"
#include "common/sample_rate.h"

namespace {

std::vector<float> noisy_audio(std::size_t seconds) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> samples(seconds * orvella::SAMPLE_RATE);
  for (float& s : samples) s = noise(rng);
  return samples;
}

void BM_FbankFeatures(benchmark::State& state) {
  const auto seconds = static_cast<std::size_t>(state.range(0));
  const auto samples = noisy_audio(seconds);
  for (auto _ : state) {
    auto features = orvella::diarization::fbank_features(samples);
    benchmark::DoNotOptimize(features);
  }
  // Reported as "audio seconds per second": the real-time factor.
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(seconds) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FbankFeatures)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);

}  // namespace
