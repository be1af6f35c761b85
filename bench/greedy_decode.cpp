// Greedy TDT search with the generated decoder-joint network: how much of a
// search is spent outside ONNX Runtime's Run calls (buffer updates, score
// reading, arg-max, state copies). Target: at most 10%.
//
// Each iteration runs, five times over, one search over 3000 encoder frames
// (240 s of audio) and then the same number of bare Run calls on fixed
// inputs; the counter outside_runtime_share is 1 - (fastest bare runs) /
// (fastest search), averaged over the iterations. Times are the
// calling thread's CPU time (the sessions use one intra-op thread, the
// caller's), so other load on the machine does not blur the share.
//   taskset -c 0 build-*/bench/bench_greedy_decode --benchmark_repetitions=7 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <vector>

#include "asr/decoder_tdt.h"
#include "asr/session.h"

namespace {

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

using orvella::asr::EncoderOutput;

constexpr std::size_t kVocabSize = 6;  // the generated vocabulary
constexpr std::size_t kFrames = 3000;
constexpr int kRounds = 5;

// Feature 0 loud (token, duration 1) for four frames in every ten, quiet
// (blank, duration 2) otherwise; feature 1 is 1 as the generated encoder gives.
EncoderOutput speech_like_frames() {
  EncoderOutput out;
  out.shape = {1, 2, kFrames};
  out.data.assign(2 * kFrames, 1.0f);
  for (std::size_t t = 0; t < kFrames; ++t) out.data[t] = (t % 10) < 4 ? 1.0f : -1.0f;
  return out;
}

Ort::Session open_joint() {
  const auto path = std::filesystem::path(ORVELLA_TEST_MODELS) / "parakeet-tdt-0.6b-v3-onnx" / "decoder_joint-model.onnx";
  auto session = orvella::asr::create_session(path, orvella::asr::SessionSettings{1, 1});
  if (!session) throw std::runtime_error(session.error());
  return std::move(*session);
}

// `runs` bare Run calls with fixed inputs, as the search makes them.
double bare_runs_seconds(Ort::Session& joint, std::size_t runs) {
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::array<float, 2> frame{1.0f, 1.0f};
  std::int32_t target = 5, target_length = 1;
  std::vector<float> h(2 * 640, 0.0f), c(2 * 640, 0.0f);
  const std::array<std::int64_t, 3> frame_shape{1, 2, 1}, state_shape{2, 1, 640};
  const std::array<std::int64_t, 2> target_shape{1, 1};
  const std::array<std::int64_t, 1> one{1};
  std::array<Ort::Value, 5> inputs{
      Ort::Value::CreateTensor<float>(memory, frame.data(), 2, frame_shape.data(), 3),
      Ort::Value::CreateTensor<std::int32_t>(memory, &target, 1, target_shape.data(), 2),
      Ort::Value::CreateTensor<std::int32_t>(memory, &target_length, 1, one.data(), 1),
      Ort::Value::CreateTensor<float>(memory, h.data(), h.size(), state_shape.data(), 3),
      Ort::Value::CreateTensor<float>(memory, c.data(), c.size(), state_shape.data(), 3)};
  const char* in[] = {"encoder_outputs", "targets", "target_length", "input_states_1", "input_states_2"};
  const char* out[] = {"outputs", "output_states_1", "output_states_2"};
  const Ort::RunOptions options{nullptr};
  const double start = thread_cpu_seconds();
  for (std::size_t i = 0; i < runs; ++i) {
    auto outputs = joint.Run(options, in, inputs.data(), inputs.size(), out, 3);
    benchmark::DoNotOptimize(outputs);
  }
  return thread_cpu_seconds() - start;
}

void BM_GreedySearch(benchmark::State& state) {
  Ort::Session joint = open_joint();
  const EncoderOutput encoded = speech_like_frames();
  double share_sum = 0.0;
  std::size_t runs = 0, tokens = 0;
  for (auto _ : state) {
    // The fastest of a few alternating rounds of each: interference from
    // other work on the machine only ever adds time.
    double search_seconds = 1e9, runtime_seconds = 1e9;
    for (int round = 0; round < kRounds; ++round) {
      const double start = thread_cpu_seconds();
      auto emitted = orvella::asr::greedy_search(joint, encoded, kVocabSize);
      search_seconds = std::min(search_seconds, thread_cpu_seconds() - start);
      if (!emitted) {
        state.SkipWithError("search failed");
        return;
      }
      runs = emitted->joint_runs;
      tokens = emitted->ids.size();
      runtime_seconds = std::min(runtime_seconds, bare_runs_seconds(joint, runs));
    }
    share_sum += 1.0 - runtime_seconds / search_seconds;
  }
  state.counters["joint_runs"] = static_cast<double>(runs);
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["outside_runtime_share"] = benchmark::Counter(share_sum, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_GreedySearch)->Unit(benchmark::kMillisecond);

}  // namespace
