#include "src/engines/diarizer/engine.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "src/engines/diarizer/log_target.h"
#include "common/elapsed.h"
#include "common/log.h"
#include "diarization/cluster.h"
#include "diarization/embedding_batches.h"
#include "diarization/known_speakers.h"
#include "diarization/segment.h"
#include "diarization/wav.h"
#include "common/rounding.h"
#include "src/engines/audio/ffmpeg.h"
#include "src/engines/cpu_share.h"
#include "src/engines/engine_steps.h"

namespace orvella::diarizer {
namespace {

// How long one request embeds before others waiting get their turn.
constexpr std::chrono::seconds EMBEDDING_SLICE{2};
// 10-second windows per segmentation run and segments of one length per
// embedding run, chosen by measurement (bench_diarize_stages, docs/speed.md):
// on two cores, 8 windows per run saved about 3% of an analysis' processor
// time and cost about 100 MB more memory per request (170 MB with the
// runtime's arena), and embedding runs of 8 were slower than single ones
// (the convolutions run image by image either way), so both run one at a time.
constexpr std::size_t WINDOW_BATCH = 1;
constexpr std::size_t EMBEDDING_BATCH = 1;

using Kind = EngineError::Kind;

EngineError error(Kind kind, std::string detail) { return engine_error(Engine::Diarizer, kind, std::move(detail)); }

// The analysis was stopped because nobody waits for its answer any more.
EngineError canceled() { return EngineError::canceled(Engine::Diarizer); }

bool metadata_readable(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

struct TimedEmbedding {
  std::vector<std::pair<double, double>> times;
  std::vector<std::vector<float>> embeddings;
};

// A segment found, and its embedding once computed.
struct FoundSegment {
  double start = 0.0;
  double end = 0.0;
  std::uint32_t item = 0;  // its number among the segmenter's items, for the log
  std::optional<std::vector<float>> embedding;
};

// Phase 1: segments streamed into embeddings. A segment's samples live only
// until its filterbank is computed; its features wait for a batch of their
// length (EmbeddingBatches), and the groups still waiting are run once the
// segmentation is done and its session and the recording are dropped. The
// caller's turn at the extractor is handed on after each slice of
// EMBEDDING_SLICE when others wait, and taken again behind them.
Result<TimedEmbedding, EngineError> embed_segments(diarization::SpeakerEmbedder& extractor,
                                                     diarization::WavSamples audio,
                                                     const std::filesystem::path& segmentation_model,
                                                     std::size_t threads, TurnQueue& turns,
                                                     std::optional<TurnQueue::Turn>& turn,
                                                     const std::stop_token& stop, const log::Span* span) {
  const auto started = Clock::now();
  log::write_in(span, log::Level::Info, LOG_TARGET, "Creating segments iterator with model: {} (CPU)",
                segmentation_model.string());
  std::vector<FoundSegment> found;
  diarization::EmbeddingBatches batches(EMBEDDING_BATCH);
  std::uint32_t items = 0;
  std::uint32_t errors = 0;
  const auto keep = [&](std::vector<diarization::IndexedEmbedding> results) {
    for (auto& result : results) {
      FoundSegment& segment = found[result.index];
      if (!result.embedding) {
        ++errors;
        log::write_in(span, log::Level::Warn, LOG_TARGET, "Failed to compute embedding for segment {}: {}",
                      segment.item, result.embedding.error());
        continue;
      }
      segment.embedding = std::move(*result.embedding);
    }
  };
  auto slice_started = Clock::now();
  // Between two steps: the end when nobody waits for the answer, else a turn given up when others wait.
  const auto between_steps = [&]() -> Result<void, EngineError> {
    if (stop.stop_requested()) return fail(canceled());
    if (Clock::now() - slice_started >= EMBEDDING_SLICE && turns.waiting() > 0) {
      if (auto taken = take_turn(Engine::Diarizer, turns, turn, stop); !taken) return fail(std::move(taken).error());
      slice_started = Clock::now();
    }
    return {};
  };
  {
    // The segmenter takes the samples over: no second copy of the recording.
    auto segmenter =
        diarization::segment_speech(std::move(audio.samples), audio.sample_rate, segmentation_model,
                                    diarization::DiarizationProvider::Cpu, {.threads = threads, .window_batch = WINDOW_BATCH});
    if (!segmenter) return fail(error(Kind::ProcessingError, segmenter.error()));
    while (true) {
      if (auto go_on = between_steps(); !go_on) return fail(std::move(go_on).error());
      auto item = segmenter->next();
      if (std::holds_alternative<diarization::SegmentationEnd>(item)) break;
      ++items;
      if (auto* failed = std::get_if<diarization::SegmentationError>(&item)) {
        ++errors;
        log::write_in(span, log::Level::Warn, LOG_TARGET, "Failed to process segment {}: {}", items, failed->message);
        continue;
      }
      auto& segment = std::get<diarization::SpeechSegment>(item);
      log::write_in(span, log::Level::Debug, LOG_TARGET, "Segment {}: start={:.2f}s, end={:.2f}s, samples={}", items,
                    segment.start, segment.end, segment.samples.size());
      auto features = diarization::SpeakerEmbedder::features(segment.samples);
      if (!features) {
        ++errors;
        log::write_in(span, log::Level::Warn, LOG_TARGET, "Failed to compute embedding for segment {}: {}", items,
                      features.error());
        continue;
      }
      found.push_back({segment.start, segment.end, items, std::nullopt});
      keep(batches.add(extractor, found.size() - 1, std::move(*features)));
    }
  }  // the segmentation session and the recording are dropped here, so the phase time includes their teardown
  while (batches.waiting() > 0) {
    if (auto go_on = between_steps(); !go_on) return fail(std::move(go_on).error());
    keep(batches.run_waiting_group(extractor));
  }
  TimedEmbedding out;
  for (auto& segment : found) {
    if (!segment.embedding) continue;
    out.times.emplace_back(segment.start, segment.end);
    out.embeddings.push_back(std::move(*segment.embedding));
  }
  log::write_in(span, log::Level::Info, LOG_TARGET, "Phase 1 complete in {:.2f}s: {} segments, {} embeddings ({} errors)",
                seconds_since(started), items, out.embeddings.size(), errors);
  return out;
}

// The known voices' embeddings, in order, by the request's extractor.
Result<std::vector<std::vector<float>>, EngineError> embed_voices(diarization::SpeakerEmbedder& extractor,
                                                                  std::span<const KnownVoice> voices) {
  std::vector<std::vector<float>> embeddings;
  for (std::size_t i = 0; i < voices.size(); ++i) {
    auto embedding = extractor.compute(voices[i].samples);
    if (!embedding) return fail(error(Kind::ProcessingError, fmt::format("known voice {}: {}", i, embedding.error())));
    embeddings.push_back(std::move(*embedding));
  }
  return embeddings;
}

// Label -> name of the speakers that sound like a known voice.
std::map<std::uint64_t, std::string> name_speakers(const TimedEmbedding& timed, std::span<const std::size_t> labels,
                                                   std::span<const KnownVoice> voices,
                                                   std::span<const std::vector<float>> voice_embeddings,
                                                   const log::Span* span) {
  std::vector<std::string> names;
  for (const auto& voice : voices) names.push_back(voice.name);
  const auto given =
      diarization::name_speakers(timed.embeddings, labels, voice_embeddings, names, KNOWN_SPEAKER_SIMILARITY);
  std::map<std::uint64_t, std::string> named;
  std::set<std::size_t> naming;
  for (const auto& name : given) {
    log::write_in(span, log::Level::Info, LOG_TARGET, "Known voice {} names speaker {} (similarity {:.3f})", name.reference,
                  name.label, name.similarity);
    named.emplace(name.label, names[name.reference]);
    naming.insert(name.reference);
  }
  for (std::size_t i = 0; i < voices.size(); ++i) {
    if (!naming.contains(i)) log::write_in(span, log::Level::Info, LOG_TARGET, "Known voice {} names no speaker", i);
  }
  return named;
}

// Phase 2 and the answer's segments: rounded to milliseconds, stably sorted by start.
DiarizationResult label_segments(const TimedEmbedding& timed, const DiarizationOptions& options,
                                 std::span<const std::vector<float>> voice_embeddings, const log::Span* span) {
  const auto started = Clock::now();
  diarization::ClusterConfig config;
  config.min_cluster_size = 1;
  config.threshold = CLUSTER_THRESHOLD;
  config.min_clusters = options.min_speakers;
  config.max_clusters = options.max_speakers;
  if (options.min_speakers > timed.embeddings.size())
    log::write_in(span, log::Level::Info, LOG_TARGET,
                  "At least {} speakers asked for, but only {} segments have an embedding: one speaker each",
                  options.min_speakers, timed.embeddings.size());
  auto labels = diarization::cluster_embeddings(timed.embeddings, config);
  std::set<std::size_t> distinct(labels.begin(), labels.end());
  log::write_in(span, log::Level::Info, LOG_TARGET, "Phase 2 complete in {:.2f}s: {} unique speakers",
                seconds_since(started), distinct.size());

  DiarizationResult result;
  if (!options.known_voices.empty())
    result.speaker_names = name_speakers(timed, labels, options.known_voices, voice_embeddings, span);
  const std::size_t count = std::min(timed.times.size(), labels.size());
  result.segments.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    result.segments.push_back({round_to_thousandths(timed.times[i].first),
                               round_to_thousandths(timed.times[i].second), static_cast<std::uint64_t>(labels[i])});
  }
  std::stable_sort(result.segments.begin(), result.segments.end(),
                   [](const DiarizationSegment& a, const DiarizationSegment& b) { return a.start < b.start; });
  result.unique_speakers = distinct.size();
  return result;
}

}  // namespace

DiarizerEngine::DiarizerEngine(std::filesystem::path model_dir, std::optional<std::filesystem::path> ffmpeg_dir,
                               diarization::DiarizationProvider provider, audio::AudioBudget budget,
                               std::size_t threads)
    : model_dir_(std::move(model_dir)),
      ffmpeg_dir_(std::move(ffmpeg_dir)),
      provider_(provider),
      budget_(std::move(budget)),
      threads_(threads == 0 ? choose_threads(std::nullopt, MAX_MODEL_THREADS, 8).threads : threads) {}

Result<std::vector<KnownVoice>, ReferenceError> DiarizerEngine::prepare_known_voices(
    std::span<const SpeakerReference> references, std::stop_token stop) const {
  return diarizer::prepare_known_voices(ffmpeg_dir_, budget_, references, std::move(stop));
}

Result<DiarizationResult, EngineError> DiarizerEngine::diarize(const std::string& audio_path, bool persist_model,
                                                                 std::stop_token stop, const log::Span* span,
                                                                 const DiarizationOptions& options) {
  return without_exceptions(Engine::Diarizer, [&] { return analyse(audio_path, persist_model, stop, span, options); });
}

Result<DiarizationResult, EngineError> DiarizerEngine::analyse(const std::string& audio_path, bool persist_model,
                                                                 const std::stop_token& stop, const log::Span* span,
                                                                 const DiarizationOptions& options) {
  const auto started = Clock::now();

  auto prepared =
      prepare_upload(Engine::Diarizer, ffmpeg_dir_, audio_path, LOG_TARGET, budget_.for_request(stop), stop, span);
  if (!prepared) return fail(std::move(prepared).error());

  const auto segmentation_model = model_dir_ / SEGMENTATION_MODEL_FILE;
  const auto embedding_model = model_dir_ / EMBEDDING_MODEL_FILE;
  if (!metadata_readable(segmentation_model)) return fail(error(Kind::ModelNotFound, segmentation_model.string()));
  if (!metadata_readable(embedding_model)) return fail(error(Kind::ModelNotFound, embedding_model.string()));

  const TurnQueue::Use use(turns_);
  std::optional<TurnQueue::Turn> turn;
  if (auto taken = take_turn(Engine::Diarizer, turns_, turn, stop); !taken) return fail(std::move(taken).error());
  if (stop.stop_requested()) return fail(canceled());

  // Read only now that this request's turn has come: requests waiting for
  // their turn hold their converted file on disk, not its samples in memory.
  auto audio = diarization::read_wav_i16(prepared->path().string());
  if (!audio) return fail(error(Kind::AudioLoadError, audio.error()));
  log::write_in(span, log::Level::Info, LOG_TARGET, "Loaded audio: {} samples at {}Hz ({:.2f}s)", audio->samples.size(),
                audio->sample_rate,
                audio->sample_rate ? static_cast<double>(audio->samples.size()) / audio->sample_rate : 0.0);
  const double audio_seconds =
      audio->sample_rate ? static_cast<double>(audio->samples.size()) / audio->sample_rate : 0.0;

  // The extractor may be left half-used by an exception: it is dropped, and
  // the next request loads it afresh. (A turn is held whenever that happens:
  // embed_segments only gives its turn up between slices, where nothing throws.)
  const auto drop_extractor = [this] {
    extractor_.reset();
    loaded_.store(false, std::memory_order_relaxed);
  };
  double total = 0.0;
  auto analysed = without_exceptions(
      Engine::Diarizer,
      [&]() -> Result<DiarizationResult, EngineError> {
        if (!extractor_) {
          log::write_in(span, log::Level::Info, LOG_TARGET, "Loading embedding extractor model with {} execution provider",
                        diarization::to_string(provider_));
          auto created = diarization::SpeakerEmbedder::create(embedding_model, provider_, threads_);
          if (!created) return fail(error(Kind::ModelLoadError, created.error()));
          extractor_.emplace(std::move(*created));
          loaded_.store(true, std::memory_order_relaxed);
        } else {
          log::write_in(span, log::Level::Info, LOG_TARGET, "Using cached embedding extractor");
        }

        auto voices = embed_voices(*extractor_, options.known_voices);
        if (!voices) return fail(std::move(voices).error());
        auto timed =
            embed_segments(*extractor_, std::move(*audio), segmentation_model, threads_, turns_, turn, stop, span);
        if (!timed) return fail(std::move(timed).error());
        if (stop.stop_requested()) return fail(canceled());
        auto labelled = label_segments(*timed, options, *voices, span);

        total = seconds_since(started);
        if (!persist_model) {
          // Others using or waiting for the extractor would only load it again.
          if (turns_.sole_user()) {
            log::write_in(span, log::Level::Info, LOG_TARGET, "Unloading embedding extractor to free memory");
            drop_extractor();
          } else {
            log::write_in(span, log::Level::Info, LOG_TARGET,
                          "Keeping embedding extractor loaded: other requests are using it");
          }
        }
        return labelled;
      },
      drop_extractor);
  if (!analysed) return fail(std::move(analysed).error());
  turn.reset();

  auto& result = *analysed;
  log::write_in(span, log::Level::Info, LOG_TARGET, "Diarization completed in {:.2f}s: {} segments, {} unique speakers",
                total, result.segments.size(), result.unique_speakers);
  result.analysis_duration_seconds = round_to_hundredths(total);
  result.audio_seconds = audio_seconds;
  return std::move(result);
}

}  // namespace orvella::diarizer
