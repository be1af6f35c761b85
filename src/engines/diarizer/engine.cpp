#include "src/engines/diarizer/engine.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "common/elapsed.h"
#include "common/log.h"
#include "diarization/cluster.h"
#include "diarization/known_speakers.h"
#include "diarization/segment.h"
#include "diarization/wav.h"
#include "src/engines/audio/ffmpeg.h"
#include "common/rounding.h"

namespace orvella::diarizer {
namespace {

constexpr std::string_view TARGET = "orvella::diarizer::engine";

using Kind = EngineError::Kind;

EngineError error(Kind kind, std::string detail) { return {Engine::Diarizer, kind, std::move(detail)}; }

// The analysis was stopped because nobody waits for its answer any more.
EngineError canceled() {
  return error(Kind::IoError, std::make_error_code(std::errc::operation_canceled).message());
}

bool metadata_readable(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

struct TimedEmbedding {
  std::vector<std::pair<double, double>> times;
  std::vector<std::vector<float>> embeddings;
};

// Phase 1: segments streamed straight into embeddings, so a segment's samples
// live only until its embedding is computed.
Result<TimedEmbedding, EngineError> embed_segments(diarization::SpeakerEmbedder& extractor,
                                                     diarization::WavSamples audio,
                                                     const std::filesystem::path& segmentation_model,
                                                     const std::stop_token& stop, const log::Span* span) {
  const auto started = Clock::now();
  log::write_in(span, log::Level::Info, TARGET, "Creating segments iterator with model: {} (CPU)",
                segmentation_model.string());
  TimedEmbedding out;
  std::uint32_t items = 0;
  std::uint32_t errors = 0;
  {
    auto segmenter = diarization::segment_speech(audio.samples, audio.sample_rate, segmentation_model,
                                                 diarization::DiarizationProvider::Cpu);
    if (!segmenter) return fail(error(Kind::ProcessingError, segmenter.error()));
    // The segmenter keeps its own copy; one is enough.
    audio.samples = {};
    while (true) {
      if (stop.stop_requested()) return fail(canceled());
      auto item = segmenter->next();
      if (std::holds_alternative<diarization::SegmentationEnd>(item)) break;
      ++items;
      if (auto* failed = std::get_if<diarization::SegmentationError>(&item)) {
        ++errors;
        log::write_in(span, log::Level::Warn, TARGET, "Failed to process segment {}: {}", items, failed->message);
        continue;
      }
      auto& segment = std::get<diarization::SpeechSegment>(item);
      log::write_in(span, log::Level::Debug, TARGET, "Segment {}: start={:.2f}s, end={:.2f}s, samples={}", items,
                    segment.start, segment.end, segment.samples.size());
      auto embedding = extractor.compute(segment.samples);
      if (!embedding) {
        ++errors;
        log::write_in(span, log::Level::Warn, TARGET, "Failed to compute embedding for segment {}: {}", items,
                      embedding.error());
        continue;
      }
      out.times.emplace_back(segment.start, segment.end);
      out.embeddings.push_back(std::move(*embedding));
    }
  }  // the segmentation session is dropped here, so the phase time includes its teardown
  log::write_in(span, log::Level::Info, TARGET, "Phase 1 complete in {:.2f}s: {} segments, {} embeddings ({} errors)",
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
                                                   std::span<const std::vector<float>> voice_embeddings) {
  std::vector<std::string> names;
  for (const auto& voice : voices) names.push_back(voice.name);
  const auto given =
      diarization::name_speakers(timed.embeddings, labels, voice_embeddings, names, KNOWN_SPEAKER_SIMILARITY);
  std::map<std::uint64_t, std::string> named;
  std::set<std::size_t> naming;
  for (const auto& name : given) {
    log::info(TARGET, "Known voice {} names speaker {} (similarity {:.3f})", name.reference, name.label,
              name.similarity);
    named.emplace(name.label, names[name.reference]);
    naming.insert(name.reference);
  }
  for (std::size_t i = 0; i < voices.size(); ++i) {
    if (!naming.contains(i)) log::info(TARGET, "Known voice {} names no speaker", i);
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
    log::info(TARGET, "At least {} speakers asked for, but only {} segments have an embedding: one speaker each",
              options.min_speakers, timed.embeddings.size());
  auto labels = diarization::cluster_embeddings(timed.embeddings, config);
  std::set<std::size_t> distinct(labels.begin(), labels.end());
  log::write_in(span, log::Level::Info, TARGET, "Phase 2 complete in {:.2f}s: {} unique speakers",
                seconds_since(started), distinct.size());

  DiarizationResult result;
  if (!options.known_voices.empty())
    result.speaker_names = name_speakers(timed, labels, options.known_voices, voice_embeddings);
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
                               diarization::DiarizationProvider provider, audio::AudioBudget budget)
    : model_dir_(std::move(model_dir)),
      ffmpeg_dir_(std::move(ffmpeg_dir)),
      provider_(provider),
      budget_(std::move(budget)) {}

Result<std::vector<KnownVoice>, ReferenceError> DiarizerEngine::prepare_known_voices(
    std::span<const SpeakerReference> references, std::stop_token stop) const {
  return diarizer::prepare_known_voices(ffmpeg_dir_, budget_, references, std::move(stop));
}

Result<DiarizationResult, EngineError> DiarizerEngine::diarize(const std::string& audio_path, bool persist_model,
                                                                 std::stop_token stop,
                                                                 const DiarizationOptions& options,
                                                                 const log::Span* span) {
  const auto started = Clock::now();

  auto prepared = audio::prepare_audio(ffmpeg_dir_, audio_path, TARGET, budget_.for_request(stop), span);
  if (stop.stop_requested()) return fail(canceled());
  if (!prepared) {
    const auto& failure = prepared.error();
    if (const auto* ffmpeg = failure.ffmpeg()) {
      auto from_ffmpeg = error(Kind::FFmpegError, audio::to_string(*ffmpeg));
      from_ffmpeg.server_fault = audio::is_server_fault(*ffmpeg);
      return fail(std::move(from_ffmpeg));
    }
    if (const auto* too_long = failure.audio_too_long()) {
      auto refused = error(Kind::AudioLoadError, too_long->to_string());
      refused.over_limit = true;
      return fail(std::move(refused));
    }
    if (const auto* full = failure.temp_space_full())
      return fail(error(full->busy ? Kind::Overloaded : Kind::AudioLoadError, full->to_string()));
    return fail(error(Kind::IoError, failure.temp_file()->message()));
  }

  const auto segmentation_model = model_dir_ / SEGMENTATION_MODEL_FILE;
  const auto embedding_model = model_dir_ / EMBEDDING_MODEL_FILE;
  if (!metadata_readable(segmentation_model)) return fail(error(Kind::ModelNotFound, segmentation_model.string()));
  if (!metadata_readable(embedding_model)) return fail(error(Kind::ModelNotFound, embedding_model.string()));

  std::unique_lock<std::mutex> lock(cache_mutex_, std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error& e) {
    return fail(error(Kind::ModelLoadError, fmt::format("Lock error: {}", e.what())));
  }
  if (stop.stop_requested()) return fail(canceled());

  // Read only now that this request's turn has come: requests waiting for
  // the lock hold their converted file on disk, not its samples in memory.
  auto audio = diarization::read_wav_i16(prepared->path().string());
  if (!audio) return fail(error(Kind::AudioLoadError, audio.error()));
  log::write_in(span, log::Level::Info, TARGET, "Loaded audio: {} samples at {}Hz ({:.2f}s)", audio->samples.size(),
                audio->sample_rate,
                audio->sample_rate ? static_cast<double>(audio->samples.size()) / audio->sample_rate : 0.0);

  DiarizationResult result;
  double total = 0.0;
  try {
    if (!extractor_) {
      log::write_in(span, log::Level::Info, TARGET, "Loading embedding extractor model with {} execution provider",
                    diarization::to_string(provider_));
      auto created = diarization::SpeakerEmbedder::create(embedding_model, provider_);
      if (!created) return fail(error(Kind::ModelLoadError, created.error()));
      extractor_.emplace(std::move(*created));
      loaded_.store(true, std::memory_order_relaxed);
    } else {
      log::write_in(span, log::Level::Info, TARGET, "Using cached embedding extractor");
    }

    auto voices = embed_voices(*extractor_, options.known_voices);
    if (!voices) return fail(std::move(voices).error());
    auto timed = embed_segments(*extractor_, std::move(*audio), segmentation_model, stop, span);
    if (!timed) return fail(std::move(timed).error());
    if (stop.stop_requested()) return fail(canceled());
    result = label_segments(*timed, options, *voices, span);

    total = seconds_since(started);
    if (!persist_model) {
      log::write_in(span, log::Level::Info, TARGET, "Unloading embedding extractor to free memory");
      extractor_.reset();
      loaded_.store(false, std::memory_order_relaxed);
    }
  } catch (const std::exception& e) {
    // The extractor may be half-used: drop it, and the next request loads it
    // afresh. This request alone fails.
    extractor_.reset();
    return fail(error(Kind::ProcessingError, e.what()));
  } catch (...) {
    extractor_.reset();
    return fail(error(Kind::ProcessingError, "unknown exception"));
  }
  lock.unlock();

  log::write_in(span, log::Level::Info, TARGET, "Diarization completed in {:.2f}s: {} segments, {} unique speakers",
                total, result.segments.size(), result.unique_speakers);
  result.analysis_duration_seconds = round_to_hundredths(total);
  result.audio_seconds = audio->sample_rate ? static_cast<double>(audio->samples.size()) / audio->sample_rate : 0.0;
  return result;
}

}  // namespace orvella::diarizer
