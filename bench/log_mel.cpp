// Log-mel feature throughput on 240 s of audio (the transcription engine's
// largest chunk). The figure to watch is x_realtime (audio seconds per second
// of CPU); the target is at least 1000.
//   taskset -c 0 build-*/bench/bench_log_mel --benchmark_repetitions=7 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "asr/audio.h"
#include "asr/model_tdt.h"
#include "common/sample_rate.h"

namespace {

std::vector<float> noisy_audio(std::size_t seconds) {
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> samples(seconds * orvella::SAMPLE_RATE);
  for (float& s : samples) s = noise(rng);
  return samples;
}

void BM_LogMel(benchmark::State& state) {
  const auto seconds = static_cast<std::size_t>(state.range(0));
  const auto samples = noisy_audio(seconds);
  const auto settings = orvella::asr::tdt_feature_settings();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<float> copy = samples;  // the call consumes its buffer
    state.ResumeTiming();
    auto features = orvella::asr::compute_log_mel(std::move(copy), orvella::SAMPLE_RATE, 1, settings);
    if (!features) state.SkipWithError("compute_log_mel failed");
    benchmark::DoNotOptimize(features);
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(seconds) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogMel)->Arg(240)->Unit(benchmark::kMillisecond);

}  // namespace
