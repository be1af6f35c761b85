// Where speaker analysis spends its time, stage by stage, with the models
// given (by default the generated test models; with --models the real-size
// stand-ins of tools/bench_models/diarization_real_size.py):
//
//   segmentation   segment_speech over the whole recording (session creation
//                  included), its segments' samples kept
//   filterbank     SpeakerEmbedder::features of every segment
//   embeddings     EmbeddingBatches over those features (the embedding
//                  session is created once, before the rounds, per thread count)
//   clustering     cluster_embeddings at the server's threshold
//
// Each stage's wall time and the process's processor time (user + system,
// every thread of the runtime included: unlike wall time it barely grows when
// other programs load the machine), medians over the rounds; runs per hour of
// wall time; the process's peak resident memory over the configuration
// (VmHWM, reset before it). Every thread count, window batch and embedding
// batch given is measured, in that nesting; each configuration's labels are
// compared with the first one's, and its embeddings' largest difference from
// the first one's is shown, so a batch size that would change an answer shows.
//
//   bench_diarize_stages --audio speech.wav --models DIR [--threads 4,2]
//                        [--window-batch 1,8] [--embedding-batch 1,8] [--rounds 3]
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "common/elapsed.h"
#include "diarization/cluster.h"
#include "diarization/embedding.h"
#include "diarization/embedding_batches.h"
#include "diarization/segment.h"
#include "diarization/wav.h"

namespace {

namespace fs = std::filesystem;
using namespace orvella::diarization;
using orvella::Clock;
using orvella::seconds_since;

// Threshold handed to cluster_embeddings in every round, so all configurations are clustered
// alike.
constexpr float THRESHOLD = 0.86f;

// User plus system time of every thread of the process, in seconds; ru_utime and ru_stime carry
// microseconds.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Reads a kB figure from a line such as "VmHWM:   123456 kB": rfind(prefix, 0) == 0 is a
// starts-with test, and stol skips the blanks and stops at " kB", giving 123456. Returns 0 when
// the field is absent or the file cannot be read.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return 0;
}

// On Linux, writing "5" to clear_refs resets the peak resident size (VmHWM) to the current
// resident size.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Stage {
  double wall = 0;
  double cpu = 0;
};

// Runs work exactly once and returns its wall seconds and the process CPU seconds it used.
template <class Work>
Stage timed(Work&& work) {
  const auto started = Clock::now();
  const double cpu = process_cpu_seconds();
  work();
  return {seconds_since(started), process_cpu_seconds() - cpu};
}

// Results of one round; vectors follow segment order, so rounds of different configurations can be
// compared index by index.
struct Round {
  Stage segmentation, filterbank, embeddings, clustering;
  std::size_t segments = 0;
  std::vector<std::vector<float>> vectors;
  std::vector<std::size_t> labels;
};

// The stages run in order, each consuming the previous one's output. The embedder is created by
// the caller and shared, so its session creation is never timed, while the segmentation session is
// created inside the timed segmentation stage.
Round one_round(const std::vector<std::int16_t>& audio, std::uint32_t rate, const fs::path& models,
                SpeakerEmbedder& embedder, std::size_t threads, std::size_t window_batch,
                std::size_t embedding_batch) {
  Round round;
  std::vector<std::vector<std::int16_t>> segments;
  round.segmentation = timed([&] {
    // segment_speech takes the samples by move, so each round copies the audio, and the copy
    // counts toward segmentation time.
    auto samples = audio;
    auto segmenter = segment_speech(std::move(samples), rate, models / "segmentation-3.0.onnx",
                                    DiarizationProvider::Cpu, {.threads = threads, .window_batch = window_batch});
    if (!segmenter) throw std::runtime_error(segmenter.error());
    while (true) {
      auto item = segmenter->next();
      if (std::holds_alternative<SegmentationEnd>(item)) break;
      // Items that are neither the end nor a speech segment are dropped, so round.segments counts
      // only kept segments.
      if (auto* segment = std::get_if<SpeechSegment>(&item)) segments.push_back(std::move(segment->samples));
    }
  });
  round.segments = segments.size();

  std::vector<FeatureMatrix> features;
  round.filterbank = timed([&] {
    for (const auto& samples : segments) {
      // Segments whose features fail are skipped, so feature indices run over the successful ones
      // only.
      if (auto computed = SpeakerEmbedder::features(samples)) features.push_back(std::move(*computed));
    }
  });

  round.embeddings = timed([&] {
    EmbeddingBatches batches(embedding_batch);
    // Keyed by feature index, so vectors come out in feature order whichever group finishes first;
    // failed embeddings leave gaps and make vectors shorter.
    std::map<std::size_t, std::vector<float>> by_index;
    const auto keep = [&](std::vector<IndexedEmbedding> results) {
      for (auto& result : results) {
        if (result.embedding) by_index.emplace(result.index, std::move(*result.embedding));
      }
    };
    // add may return the results of groups it ran; the while loop then drains the groups still
    // waiting.
    for (std::size_t i = 0; i < features.size(); ++i) keep(batches.add(embedder, i, std::move(features[i])));
    while (batches.waiting() > 0) keep(batches.run_waiting_group(embedder));
    for (auto& [index, vector] : by_index) round.vectors.push_back(std::move(vector));
  });

  round.clustering = timed([&] { round.labels = cluster_embeddings(round.vectors, {1, THRESHOLD}); });
  return round;
}

// Example: "4,,2" gives {4, 2}, "4," gives {4}, "" gives {}; stoul throws on a part such as "a".
std::vector<std::size_t> parse_list(const std::string& text) {
  std::vector<std::size_t> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!part.empty()) out.push_back(std::stoul(part));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Needs a nonempty vector: odd sizes take the middle value, even sizes the mean of the two middle
// ones, so {3, 1, 2, 4} gives 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Speaker analysis stage by stage: wall and processor time, runs per hour, peak memory"};
  std::string audio_path;
  std::string models = ORVELLA_TEST_MODELS;
  std::string threads_list = "4,2";
  std::string window_list = "1,8";
  std::string embedding_list = "1,8";
  int rounds = 3;
  app.add_option("--audio", audio_path, "16 kHz mono 16-bit WAV")->required();
  app.add_option("--models", models, "folder with segmentation-3.0.onnx and wespeaker-voxceleb-resnet34-LM.onnx");
  app.add_option("--threads", threads_list, "intra-op thread counts, comma-separated");
  app.add_option("--window-batch", window_list, "segmentation windows per run, comma-separated");
  app.add_option("--embedding-batch", embedding_list, "segments of one length per embedding run, comma-separated");
  // A positive count guarantees every configuration has rounds for median and runs.back().
  app.add_option("--rounds", rounds, "rounds per configuration (medians)")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  auto wav = read_wav_i16(audio_path);
  if (!wav) {
    fmt::print(stderr, "{}\n", wav.error());
    return 1;
  }
  const double audio_seconds = static_cast<double>(wav->samples.size()) / wav->sample_rate;
  fmt::print("{:.0f} s of audio, models in {}, {} rounds per configuration (medians)\n\n", audio_seconds, models,
             rounds);
  fmt::print("| threads | window batch | embedding batch | segmentation | filterbank | embeddings | clustering | "
             "total | runs per hour | peak memory | segments | same labels | largest embedding difference |\n");
  fmt::print("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");

  // Reference for every row: the last round of the first configuration measured.
  std::optional<Round> first;
  for (const std::size_t threads : parse_list(threads_list)) {
    // One embedder per thread count, reused by every window and embedding batch combination and
    // all their rounds.
    auto embedder = SpeakerEmbedder::create(fs::path(models) / "wespeaker-voxceleb-resnet34-LM.onnx",
                                            DiarizationProvider::Cpu, threads);
    if (!embedder) {
      fmt::print(stderr, "{}\n", embedder.error());
      return 1;
    }
    for (const std::size_t window_batch : parse_list(window_list)) {
      for (const std::size_t embedding_batch : parse_list(embedding_list)) {
        // Reset per configuration so VmHWM covers only its rounds, plus whatever the existing
        // embedder already holds resident.
        reset_peak_memory();
        std::vector<Round> runs;
        for (int r = 0; r < rounds; ++r) {
          runs.push_back(one_round(wav->samples, wav->sample_rate, models, *embedder, threads, window_batch,
                                   embedding_batch));
        }
        const long peak_kb = status_kb("VmHWM");
        // The pointer to member picks the stage; wall and CPU medians are taken separately, so
        // they may come from different rounds.
        const auto stage = [&](Stage Round::*member) {
          std::vector<double> wall, cpu;
          for (const auto& run : runs) {
            wall.push_back((run.*member).wall);
            cpu.push_back((run.*member).cpu);
          }
          return Stage{median(wall), median(cpu)};
        };
        const Stage stages[] = {stage(&Round::segmentation), stage(&Round::filterbank), stage(&Round::embeddings),
                                stage(&Round::clustering)};
        // Totals are summed per round before their median is taken, so they need not equal the sum
        // of the stage medians.
        std::vector<double> totals, total_cpu;
        for (const auto& run : runs) {
          totals.push_back(run.segmentation.wall + run.filterbank.wall + run.embeddings.wall + run.clustering.wall);
          total_cpu.push_back(run.segmentation.cpu + run.filterbank.cpu + run.embeddings.cpu + run.clustering.cpu);
        }
        const Round& last = runs.back();
        // The first configuration is compared with itself and so shows "yes" and a difference of
        // 0.
        if (!first) first = last;
        double difference = 0;
        // Vectors are paired by index only when both rounds kept the same number of embeddings.
        const bool comparable = first->vectors.size() == last.vectors.size();
        for (std::size_t i = 0; comparable && i < last.vectors.size(); ++i) {
          // The inner bound stops at the shorter vector if dimensions differ.
          for (std::size_t j = 0; j < last.vectors[i].size() && j < first->vectors[i].size(); ++j) {
            difference = std::max(difference, static_cast<double>(std::fabs(last.vectors[i][j] - first->vectors[i][j])));
          }
        }
        std::string cells;
        for (const Stage& s : stages) cells += fmt::format(" {:.2f} s (CPU {:.2f} s) |", s.wall, s.cpu);
        // Runs per hour is 3600 over the median total, e.g. 12 s gives 300; peak kB / 1024 gives
        // MB.
        fmt::print("| {} | {} | {} |{} {:.2f} s (CPU {:.2f} s) | {:.0f} | {:.0f} MB | {} | {} | {} |\n", threads,
                   window_batch, embedding_batch, cells, median(totals), median(total_cpu), 3600.0 / median(totals),
                   static_cast<double>(peak_kb) / 1024.0, last.segments, last.labels == first->labels ? "yes" : "NO",
                   comparable ? fmt::format("{:.2g}", difference) : std::string("other segments"));
        // Flushes so each row appears as soon as its configuration is measured.
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
