// Where the time of one POST /transcribe goes, stage by stage: the steps the
// transcription engine takes for a request (engine.cpp), called here one by
// one through the same library functions, each timed in wall time and in
// this process's processor time.
//
//   conversion      prepare_upload (audio::prepare_audio): ffprobe, then the
//                   input taken as it is (a 16 kHz mono 16-bit WAV) or
//                   converted by ffmpeg; its CPU includes the FFmpeg
//                   children's (RUSAGE_CHILDREN)
//   open            PcmRange::open of the prepared file
//   silence search  the chunk plan with cuts in pauses: per cut, the searched
//                   stretch read (PcmRange::read_seconds) and quietest_cut
//   chunk read      each chunk's samples (PcmRange::read_seconds)
//   recognition     TdtRecognizer::recognize, as the engine calls it, split by
//                   timing the runtime's Run calls (see below):
//     features        from the call to the encoder's Run: log-mel features
//     encoder         the encoder's Run
//     decoder         from the encoder's end to the call's return: the greedy
//                     search (its decoder-joint Runs given apart) and the
//                     timed text; the copy of the encoder's output falls here
//   chunk segments  times shifted to the recording and grouped into segments
//   answer          the chunks joined as the engine does, to_json, and the
//                   compact body the endpoint sends
//
// The recognizer's stages are reached inside recognize() itself: after the
// runtime is loaded, the C++ wrapper's API table is swapped for a copy whose
// Run forwards to the runtime's own Run between two clock reads, and the
// encoder's Run (its first input is "audio_signal") is told from the
// decoder-joint's. The runtime's threads work only inside Run and nothing else
// runs meanwhile, so the process CPU read around a Run is that Run's.
//
// The model is loaded first, as for a server that keeps it (persist_model),
// and its load is shown apart from the request. Further inputs given with
// --prepare are only prepared (the conversion stage alone), to set a
// conversion beside the direct case. Usage:
//   build/bench/bench_transcribe_breakdown MODEL_DIR AUDIO [--chunk-seconds 60]
//       [--fixed-cuts] [--word-timestamps] [--prepare OTHER_AUDIO]...
//       [--ffmpeg /usr/bin/ffmpeg]
// MODEL_DIR is the recognizer's folder (vocab.txt and the two networks).
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "asr/model_tdt.h"
#include "asr/session.h"
#include "common/elapsed.h"
#include "common/json_text.h"
#include "common/ort_runtime.h"
#include "common/rounding.h"
#include "common/sample_rate.h"
#include "common/temp_file.h"
#include "src/engines/audio/ffmpeg.h"
#include "src/engines/audio/pcm_range.h"
#include "src/engines/audio/temp_space.h"
#include "src/engines/engine_steps.h"
#include "src/engines/transcriber/chunking.h"
#include "src/engines/transcriber/engine.h"
#include "src/engines/transcriber/result.h"
#include "src/engines/transcriber/segments.h"

namespace {

namespace fs = std::filesystem;
using orvella::Clock;
using namespace orvella;

constexpr std::string_view TARGET = "orvella::bench::transcribe_breakdown";

double to_seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9; }

double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return to_seconds(now);
}

// Processor time of the children reaped so far (the FFmpeg runs).
double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A point in wall and processor time.
struct Instant {
  Clock::time_point wall;
  double cpu;
  static Instant now() { return {Clock::now(), process_cpu_seconds()}; }
};

struct Interval {
  double wall = 0.0;
  double cpu = 0.0;
};

Interval between(const Instant& from, const Instant& to) {
  return {std::chrono::duration<double>(to.wall - from.wall).count(), to.cpu - from.cpu};
}

Interval since(const Instant& from) { return between(from, Instant::now()); }

// One row of the table: every time the stage ran.
struct Stage {
  explicit Stage(std::string stage_name, int indent = 0) : name(std::move(stage_name)), depth(indent) {}

  std::string name;
  int depth;  // 1: a part of the row above, 2: of that part
  std::vector<Interval> runs;

  void add(Interval span) { runs.push_back(span); }
  double wall() const {
    double sum = 0.0;
    for (const auto& r : runs) sum += r.wall;
    return sum;
  }
  double cpu() const {
    double sum = 0.0;
    for (const auto& r : runs) sum += r.cpu;
    return sum;
  }
  static double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
  }
  double median_wall() const {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.wall);
    return median(std::move(v));
  }
  double median_cpu() const {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.cpu);
    return median(std::move(v));
  }
};

// --- timing the runtime's Run calls -----------------------------------------

struct RunTimes {
  std::optional<Instant> encoder_start;
  std::optional<Instant> encoder_end;
  Interval joint;
  std::size_t joint_runs = 0;
};

OrtApi g_timed_api;                   // the swapped-in table
decltype(OrtApi::Run) g_runtime_run;  // the runtime's own Run
RunTimes g_runs;                      // since the last reset, for one recognize() call

OrtStatus* ORT_API_CALL timed_run(OrtSession* session, const OrtRunOptions* options, const char* const* input_names,
                                  const OrtValue* const* inputs, size_t input_count, const char* const* output_names,
                                  size_t output_count, OrtValue** outputs) noexcept {
  const bool encoder = input_count > 0 && std::string_view(input_names[0]) == "audio_signal";
  const Instant start = Instant::now();
  OrtStatus* status =
      g_runtime_run(session, options, input_names, inputs, input_count, output_names, output_count, outputs);
  const Instant end = Instant::now();
  if (encoder) {
    g_runs.encoder_start = start;
    g_runs.encoder_end = end;
  } else {
    const Interval run = between(start, end);
    g_runs.joint.wall += run.wall;
    g_runs.joint.cpu += run.cpu;
    ++g_runs.joint_runs;
  }
  return status;
}

void time_runtime_runs() {
  auto loaded = ort::ensure_loaded();
  if (!loaded) throw std::runtime_error(loaded.error());
  g_timed_api = Ort::GetApi();
  g_runtime_run = g_timed_api.Run;
  g_timed_api.Run = &timed_run;
  Ort::InitApi(&g_timed_api);
}

// --- the request's steps ------------------------------------------------------

// What the server lets one preparation spend, as start-up sets it with the
// default settings (--ffmpeg-timeout 30, the temporary disk's default bound).
audio::AudioBudget server_budget() {
  audio::AudioBudget budget;
  budget.children = std::make_shared<audio::ChildSlots>(audio::available_cores());
  budget.probes = std::make_shared<audio::ChildSlots>(2);
  budget.timeout.base = std::chrono::seconds(30);
  budget.temp_space = std::make_shared<audio::TempSpace>(audio::default_temp_limit(temp_directory()).value_or(0));
  return budget;
}

struct Prepared {
  audio::PreparedAudio audio;
  Interval own;
  double children_cpu;
};

Prepared prepare(const std::optional<fs::path>& ffmpeg_dir, const fs::path& input, const audio::AudioBudget& budget) {
  const Instant start = Instant::now();
  const double children_start = children_cpu_seconds();
  auto prepared =
      prepare_upload(Engine::Transcriber, ffmpeg_dir, input, TARGET, budget.for_request({}), {}, nullptr);
  const Interval own = since(start);
  const double children = children_cpu_seconds() - children_start;
  if (!prepared) throw std::runtime_error(prepared.error().to_string());
  return {std::move(*prepared), own, children};
}

// The engine's chunks joined into one answer (its assemble()).
transcriber::TranscriptionResult join_chunks(std::vector<transcriber::ChunkReport> chunks) {
  transcriber::TranscriptionResult result;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i) result.full_text += ' ';
    result.full_text += chunks[i].text;
    for (auto& segment : chunks[i].segments) result.segments.push_back(std::move(segment));
  }
  result.duration = result.segments.empty() ? 0.0 : round_to_hundredths(result.segments.back().end);
  result.runtime.model = transcriber::reported_model_name();
  result.runtime.chunks = chunks.size();
  return result;
}

struct Options {
  fs::path model_dir;
  fs::path audio;
  double chunk_seconds = 60.0;
  bool fixed_cuts = false;
  bool word_timestamps = false;
  std::vector<fs::path> also_prepare;
  fs::path ffmpeg = "/usr/bin/ffmpeg";
};

// Cores kept busy on average: processor time over wall time.
double cores(double cpu, double wall) { return wall > 0.0 ? cpu / wall : 0.0; }

// Per stage: totals, cores busy, share of the request's wall time, and the
// median of one run (one chunk, one cut).
void print_table(const std::vector<Stage>& stages, const Interval& request) {
  fmt::print("\n{:<44} {:>9} {:>9} {:>7} {:>6} {:>6} {:>11} {:>11}\n", "stage", "wall s", "CPU s", "cores", "share",
             "count", "median wall", "median CPU");
  for (const auto& stage : stages) {
    const std::string name = std::string(static_cast<std::size_t>(stage.depth) * 2, ' ') + stage.name;
    fmt::print("{:<44} {:>9.3f} {:>9.3f} {:>7.2f} {:>5.1f}% {:>6} {:>11.4f} {:>11.4f}\n", name, stage.wall(),
               stage.cpu(), cores(stage.cpu(), stage.wall()), 100.0 * stage.wall() / request.wall, stage.runs.size(),
               stage.median_wall(), stage.median_cpu());
  }
  fmt::print("{:<44} {:>9.3f} {:>9.3f} {:>7.2f} {:>5.1f}%\n", "request (end to end)", request.wall, request.cpu,
             cores(request.cpu, request.wall), 100.0);
}

int run(const Options& options) {
  time_runtime_runs();
  const auto ffmpeg_dir = audio::resolve_ffmpeg_dir(options.ffmpeg);
  const auto budget = server_budget();

  // The model, loaded as a server that keeps it loaded has it before a request.
  asr::SessionSettings settings;
  settings.intra_op_threads = transcriber::model_thread_count();
  settings.inter_op_threads = 1;
  settings.provider = asr::ExecutionProvider::Cpu;
  Stage load{"model load (before the request)"};
  const Instant load_start = Instant::now();
  auto model = asr::TdtRecognizer::load(options.model_dir, settings);
  load.add(since(load_start));
  if (!model) throw std::runtime_error(asr::to_string(model.error()));

  Stage conversion{"conversion (probe; convert unless taken as is)"};
  Stage open{"open the prepared WAV"};
  Stage search{"silence search (per cut)"};
  Stage search_read{"reading the searched stretch", 1};
  Stage search_quiet{"quietest_cut", 1};
  Stage chunk_read{"chunk read (per chunk)"};
  Stage recognition{"recognize (per chunk)"};
  Stage features{"features (log-mel)", 1};
  Stage encoder{"encoder run", 1};
  Stage decoder{"decoder (greedy search, timed text)", 1};
  Stage joint{"of which decoder-joint runs", 2};
  Stage segments{"chunk segments (shift, group)"};
  Stage joining{"answer: chunks joined"};
  Stage json{"answer: to_json and compact body"};

  const Instant request_start = Instant::now();

  Prepared prepared = prepare(ffmpeg_dir, options.audio, budget);
  conversion.add({prepared.own.wall, prepared.own.cpu + prepared.children_cpu});

  Instant step = Instant::now();
  auto pcm = audio::PcmRange::open(prepared.audio.path(), prepared.audio.samples());
  open.add(since(step));
  if (!pcm) throw std::runtime_error(pcm.error());
  const double duration = prepared.audio.duration_seconds();

  // The plan, as the engine makes it.
  std::vector<transcriber::ChunkSpan> spans;
  if (options.fixed_cuts) {
    spans = transcriber::plan_chunks(duration, options.chunk_seconds);
  } else {
    auto find_cut = [&](const transcriber::SearchRange& range) -> Result<double, EngineError> {
      const Instant cut_start = Instant::now();
      auto samples = pcm->read_seconds(range.from, range.to - range.from);
      const Instant read_end = Instant::now();
      search_read.add(between(cut_start, read_end));
      if (!samples) throw std::runtime_error(samples.error());
      const double at = std::min(range.to, range.from + static_cast<double>(transcriber::quietest_cut(
                                                             *samples, SAMPLE_RATE)) / SAMPLE_RATE);
      search_quiet.add(since(read_end));
      search.add(since(cut_start));
      return at;
    };
    auto planned = transcriber::plan_chunks_at_silence(duration, options.chunk_seconds, find_cut);
    if (!planned) throw std::runtime_error(planned.error().to_string());
    spans = std::move(*planned);
  }
  if (spans.empty()) spans.push_back({0.0, duration});

  const auto mode = options.word_timestamps ? asr::TimingGranularity::Words : asr::TimingGranularity::Sentences;
  std::vector<transcriber::ChunkReport> chunks;
  std::size_t joint_runs = 0;
  for (std::size_t index = 0; index < spans.size(); ++index) {
    const auto& span = spans[index];
    step = Instant::now();
    auto samples = pcm->read_seconds(span.offset, span.length);
    chunk_read.add(since(step));
    if (!samples) throw std::runtime_error(samples.error());

    g_runs = {};
    const Instant called = Instant::now();
    auto recognized = model->recognize(std::move(*samples), SAMPLE_RATE, 1, mode);
    const Instant returned = Instant::now();
    if (!recognized) throw std::runtime_error(asr::to_string(recognized.error()));
    if (!g_runs.encoder_start) throw std::runtime_error("the encoder did not run");
    recognition.add(between(called, returned));
    features.add(between(called, *g_runs.encoder_start));
    encoder.add(between(*g_runs.encoder_start, *g_runs.encoder_end));
    decoder.add(between(*g_runs.encoder_end, returned));
    joint.add(g_runs.joint);
    joint_runs += g_runs.joint_runs;

    step = Instant::now();
    transcriber::ChunkReport report;
    report.offset = span.offset;
    report.length = span.length;
    report.text = std::move(recognized->text);
    std::vector<transcriber::Word> shifted;
    shifted.reserve(recognized->timestamps.size());
    for (const auto& item : recognized->timestamps)
      shifted.push_back({item.text, transcriber::shift_time(item.start, span.offset),
                         transcriber::shift_time(item.end, span.offset)});
    report.segments = transcriber::group_into_segments(shifted);
    report.index = index;
    report.total = spans.size();
    report.audio_seconds = duration;
    chunks.push_back(std::move(report));
    segments.add(since(step));
  }

  step = Instant::now();
  auto result = join_chunks(std::move(chunks));
  result.audio_seconds = duration;
  joining.add(since(step));
  step = Instant::now();
  const std::string body = compact_json(transcriber::to_json(result));
  json.add(since(step));
  const Interval request = since(request_start);

  fmt::print("\n{}: {:.1f} s of audio, {}, {} chunks of at most {} s ({}), {} decoder-joint runs, "
             "{} segments, answer {} bytes; {} model threads\n",
             options.audio.filename().string(), duration,
             prepared.audio.is_converted() ? "converted by ffmpeg" : "taken as is (no conversion)", spans.size(),
             options.chunk_seconds, options.fixed_cuts ? "fixed cuts" : "cuts in pauses", joint_runs,
             result.segments.size(), body.size(), settings.intra_op_threads);
  fmt::print("Conversion CPU includes the FFmpeg children's: {:.3f} s. Model load: {:.3f} s wall, {:.3f} s CPU "
             "(not in the request).\n",
             prepared.children_cpu, load.wall(), load.cpu());
  print_table({conversion, open, search, search_read, search_quiet, chunk_read, recognition, features, encoder,
               decoder, joint, segments, joining, json},
              request);
  double listed_wall = 0.0;
  for (const Stage* s : {&conversion, &open, &search, &chunk_read, &recognition, &segments, &joining, &json})
    listed_wall += s->wall();
  fmt::print("{:<44} {:>9.3f}\n", "not in any stage (loop, clock reads)", request.wall - listed_wall);
  fmt::print("Per chunk: recognize median {:.3f} s wall for a median chunk of {:.1f} s; chunk read + silence "
             "search are {:.2f}% of the request's wall time\n",
             recognition.median_wall(), Stage::median([&] {
               std::vector<double> lengths;
               for (const auto& s : spans) lengths.push_back(s.length);
               return lengths;
             }()),
             100.0 * (chunk_read.wall() + search.wall()) / request.wall);

  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  fmt::print("Peak resident memory of this process: {:.2f} GB\n", static_cast<double>(self.ru_maxrss) / 1e6);

  // Other inputs: the conversion stage alone, beside the direct case above.
  for (const auto& other : options.also_prepare) {
    Prepared converted = prepare(ffmpeg_dir, other, budget);
    fmt::print("\nconversion of {}: {:.3f} s wall, {:.3f} s CPU ({:.3f} s of it FFmpeg's), {}, {:.1f} s of audio; "
               "{:.1f} times the direct case's wall time\n",
               other.filename().string(), converted.own.wall, converted.own.cpu + converted.children_cpu,
               converted.children_cpu, converted.audio.is_converted() ? "converted" : "taken as is",
               converted.audio.duration_seconds(), converted.own.wall / conversion.wall());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ort::disable_telemetry_for_process();
  Options options;
  CLI::App app{"Where the time of one transcription request goes, stage by stage"};
  app.add_option("model_dir", options.model_dir, "the recognizer's folder")->required()->check(CLI::ExistingDirectory);
  app.add_option("audio", options.audio, "the recording to transcribe")->required()->check(CLI::ExistingFile);
  app.add_option("--chunk-seconds", options.chunk_seconds, "chunk length, as --chunk-seconds")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--ffmpeg", options.ffmpeg, "the ffmpeg executable, or the directory of ffmpeg and ffprobe")
      ->capture_default_str();
  app.add_flag("--fixed-cuts", options.fixed_cuts, "cut at the nominal boundaries (--chunk-at-silence false)");
  app.add_flag("--word-timestamps", options.word_timestamps, "ask for word timestamps");
  app.add_option("--prepare", options.also_prepare, "another recording to prepare (conversion stage alone)")
      ->check(CLI::ExistingFile);
  CLI11_PARSE(app, argc, argv);
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_transcribe_breakdown: %s\n", e.what());
    return 1;
  }
}
