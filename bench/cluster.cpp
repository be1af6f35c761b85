// Clustering time for 2,000 embeddings of 256 values (target: under one second).
//   build-*/bench/bench_cluster --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// Two shapes: ten speakers (about a tenth of all pairs are merge candidates)
// and one speaker (every pair is a candidate: the worst case for the heap).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "diarization/cluster.h"

namespace {

std::vector<std::vector<float>> speaker_embeddings(std::size_t count, std::size_t speakers) {
  constexpr std::size_t kDims = 256;
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> voices(speakers, std::vector<float>(kDims));
  for (auto& v : voices) {
    for (float& x : v) x = normal(rng);
  }
  std::vector<std::vector<float>> embeddings(count, std::vector<float>(kDims));
  for (std::size_t i = 0; i < count; ++i) {
    const auto& voice = voices[i % speakers];
    for (std::size_t j = 0; j < kDims; ++j) embeddings[i][j] = voice[j] + 0.8f * normal(rng);
  }
  return embeddings;
}

void BM_ClusterEmbeddings(benchmark::State& state) {
  const auto embeddings = speaker_embeddings(2000, static_cast<std::size_t>(state.range(0)));
  const orvella::diarization::ClusterConfig config{1, 0.86f};
  for (auto _ : state) {
    auto labels = orvella::diarization::cluster_embeddings(embeddings, config);
    benchmark::DoNotOptimize(labels);
  }
}
BENCHMARK(BM_ClusterEmbeddings)->ArgName("speakers")->Arg(10)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
