// Diarizing a 10-minute recording with the generated models, the way the
// diarization engine chains the library: Phase 1 streams segment_speech into
// SpeakerEmbedder::compute, Phase 2 is cluster_embeddings.
//
// The recording: two espeak-ng voices taking turns with pauses, tiled to
// 600 s (about 350 speech segments). Speech is synthesised once per process.
//
// Where the time goes. Every ONNX Runtime Run call of the process is timed:
// after the runtime is loaded, the C++ wrapper's API table is swapped for a
// copy whose Run forwards to the runtime's own Run between two clock reads.
// All work happens on the calling thread apart from the runtime's intra-op
// threads, which only work inside Run, so wall time outside Run is the
// library's own work (padding, frame rule, filterbank, tensor copies,
// clustering) plus session creation. Counters (seconds, per iteration):
//   phase1_s, phase2_s          the two phases (phase 1 includes creating
//                               and dropping the segmentation session)
//   seg_run_s, emb_run_s        Run calls of the segmentation / embedding model
//   fbank_s                     filterbank features and tensor preparation:
//                               compute() time outside its Run
//   seg_session_s               segment_speech(): session creation and padding
//   outside_runtime_share       1 - (seg_run_s + emb_run_s) / (phase1_s + phase2_s)
//   cpu_outside_run_s           the calling thread's CPU time outside Run: the
//                               library's own work, unaffected by other load
//                               on the machine (wall times are not)
// Run (medians of 5 repetitions):
//   build-*/bench/bench_diarize_10min --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "common/elapsed.h"
#include "common/ort_runtime.h"
#include "common/sample_rate.h"
#include "diarization/cluster.h"
#include "diarization/embedding.h"
#include "diarization/segment.h"
#include "tests/support/speech.h"

namespace {

namespace fs = std::filesystem;
using orvella::Clock;
using orvella::seconds_since;
using orvella::diarization::DiarizationProvider;

constexpr std::uint32_t RATE = orvella::SAMPLE_RATE;
constexpr std::size_t TOTAL_SAMPLES = 600 * RATE;

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// --- timing every Run call --------------------------------------------------

OrtApi g_timed_api;                    // the swapped-in table
decltype(OrtApi::Run) g_runtime_run;   // the runtime's own Run
double g_run_seconds = 0.0;            // wall time, summed over all Run calls so far
double g_run_cpu_seconds = 0.0;        // the calling thread's CPU time inside them

OrtStatus* ORT_API_CALL timed_run(OrtSession* session, const OrtRunOptions* options, const char* const* input_names,
                                  const OrtValue* const* inputs, size_t input_count, const char* const* output_names,
                                  size_t output_count, OrtValue** outputs) noexcept {
  const auto start = Clock::now();
  const double cpu_start = thread_cpu_seconds();
  OrtStatus* status =
      g_runtime_run(session, options, input_names, inputs, input_count, output_names, output_count, outputs);
  g_run_cpu_seconds += thread_cpu_seconds() - cpu_start;
  g_run_seconds += seconds_since(start);
  return status;
}

void time_runtime_runs() {
  if (g_runtime_run) return;
  auto loaded = orvella::ort::ensure_loaded();
  if (!loaded) throw std::runtime_error(loaded.error());
  g_timed_api = Ort::GetApi();
  g_runtime_run = g_timed_api.Run;
  g_timed_api.Run = &timed_run;
  Ort::InitApi(&g_timed_api);
}

// --- the recording -----------------------------------------------------------

using orvella::testing::speak;

const std::vector<std::int16_t>& ten_minutes() {
  static const std::vector<std::int16_t> audio = [] {
    const char* low = "-v en -p 20";
    const char* high = "-v en+f3 -p 80";
    const std::pair<const char*, const char*> lines[] = {
        {low, "Good morning everyone, welcome to the weekly meeting."},
        {high, "Thanks, it is good to be here with all of you."},
        {low, "Let us begin with the first item on the agenda."},
        {high, "I have prepared a short report about the budget."},
        {low, "Great, please go ahead and share it with us."},
        {high, "Spending was lower than planned in the second quarter."},
    };
    std::vector<std::vector<std::int16_t>> turns;
    for (const auto& [voice, text] : lines) {
      turns.push_back(speak(voice, text));
      if (turns.back().empty()) throw std::runtime_error("espeak-ng or sox is not available");
    }
    std::vector<std::int16_t> out;
    out.reserve(TOTAL_SAMPLES);
    for (std::size_t i = 0; out.size() < TOTAL_SAMPLES; ++i) {
      const auto& turn = turns[i % turns.size()];
      out.insert(out.end(), turn.begin(), turn.end());
      out.insert(out.end(), RATE * (6 + i % 5) / 10, 0);  // pauses of 0.6 to 1.0 s
    }
    out.resize(TOTAL_SAMPLES);
    return out;
  }();
  return audio;
}

// --- the benchmark -------------------------------------------------------------

void BM_Diarize10Minutes(benchmark::State& state) {
  time_runtime_runs();
  const auto& audio = ten_minutes();
  const fs::path models = ORVELLA_TEST_MODELS;
  const auto load_started = Clock::now();
  auto embedder = orvella::diarization::SpeakerEmbedder::create(models / "wespeaker-voxceleb-resnet34-LM.onnx",
                                                                DiarizationProvider::Cpu);
  if (!embedder) {
    state.SkipWithError(embedder.error().c_str());
    return;
  }
  const double load_s = seconds_since(load_started);

  double phase1 = 0, phase2 = 0, seg_run = 0, emb_run = 0, fbank = 0, seg_session = 0, cpu_outside = 0;
  std::size_t segments = 0, errors = 0, speakers = 0;
  for (auto _ : state) {
    const double runs_before = g_run_seconds;
    const double cpu_before = thread_cpu_seconds();
    const double run_cpu_before = g_run_cpu_seconds;
    double emb_run_this = 0, compute_this = 0;
    std::vector<std::vector<float>> embeddings;

    const auto phase1_started = Clock::now();
    {
      auto segmenter = orvella::diarization::segment_speech(audio, RATE, models / "segmentation-3.0.onnx",
                                                            DiarizationProvider::Cpu);
      if (!segmenter) {
        state.SkipWithError(segmenter.error().c_str());
        return;
      }
      seg_session += seconds_since(phase1_started);
      while (true) {
        auto item = segmenter->next();
        if (std::holds_alternative<orvella::diarization::SegmentationEnd>(item)) break;
        ++segments;
        auto* segment = std::get_if<orvella::diarization::SpeechSegment>(&item);
        if (!segment) {
          ++errors;
          continue;
        }
        const double runs_at = g_run_seconds;
        const auto compute_started = Clock::now();
        auto embedding = embedder->compute(segment->samples);
        compute_this += seconds_since(compute_started);
        emb_run_this += g_run_seconds - runs_at;
        if (embedding) embeddings.push_back(std::move(*embedding));
        else ++errors;
      }
    }  // the segmentation session is dropped here, inside Phase 1
    const double phase1_this = seconds_since(phase1_started);

    const auto phase2_started = Clock::now();
    auto labels = orvella::diarization::cluster_embeddings(embeddings, {1, 0.86f});
    const double phase2_this = seconds_since(phase2_started);
    cpu_outside += (thread_cpu_seconds() - cpu_before) - (g_run_cpu_seconds - run_cpu_before);
    benchmark::DoNotOptimize(labels);
    speakers = labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end());

    phase1 += phase1_this;
    phase2 += phase2_this;
    emb_run += emb_run_this;
    seg_run += (g_run_seconds - runs_before) - emb_run_this;
    fbank += compute_this - emb_run_this;
    state.SetIterationTime(phase1_this + phase2_this);
  }

  const double n = static_cast<double>(state.iterations());
  state.counters["phase1_s"] = phase1 / n;
  state.counters["phase2_s"] = phase2 / n;
  state.counters["seg_run_s"] = seg_run / n;
  state.counters["emb_run_s"] = emb_run / n;
  state.counters["fbank_s"] = fbank / n;
  state.counters["seg_session_s"] = seg_session / n;
  state.counters["outside_runtime_share"] = 1.0 - (seg_run + emb_run) / (phase1 + phase2);
  state.counters["cpu_outside_run_s"] = cpu_outside / n;
  state.counters["embedder_load_s"] = load_s;
  state.counters["segments"] = static_cast<double>(segments) / n;
  state.counters["errors"] = static_cast<double>(errors) / n;
  state.counters["speakers"] = static_cast<double>(speakers);
}
BENCHMARK(BM_Diarize10Minutes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
