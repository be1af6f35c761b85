#include "src/engines/transcriber/engine.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/elapsed.h"
#include "common/log.h"
#include "common/temp_file.h"
#include "src/engines/audio/ffmpeg.h"
#include "src/engines/audio/wav.h"
#include "common/rounding.h"
#include "src/engines/transcriber/chunking.h"
#include "src/engines/transcriber/segments.h"

namespace orvella::transcriber {
namespace {

constexpr std::string_view TARGET = "orvella::transcriber::engine";

EngineError error(EngineError::Kind kind, std::string detail) { return {Engine::Transcriber, kind, std::move(detail)}; }

// The job was stopped because nobody waits for its answer any more.
EngineError canceled() {
  return error(EngineError::Kind::IoError, std::make_error_code(std::errc::operation_canceled).message());
}

EngineError from_ffmpeg(const audio::FFmpegError& e) {
  auto failure = error(EngineError::Kind::FFmpegError, audio::to_string(e));
  failure.server_fault = audio::is_server_fault(e);
  return failure;
}

// Unloads the recognizer when the request leaves the locked part by any way
// (a failure, a cancellation, an exception) and did not ask to keep it.
struct UnloadUnlessKept {
  std::optional<asr::TdtRecognizer>& model;
  const std::unique_lock<std::mutex>& lock;
  bool keep;
  ~UnloadUnlessKept() {
    if (keep || !lock.owns_lock() || !model) return;
    log::info(TARGET, "Unloading model after a failed transcription to free memory");
    model.reset();
  }
};

// One piece of audio to recognise; owns its file when it was cut out.
struct AudioChunk {
  std::filesystem::path path;
  double offset = 0.0;
  std::optional<TempFile> owned;
};

// At most max_bytes of text, cut on a UTF-8 character boundary.
std::string_view clip_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string quoted_list(const std::vector<asr::TimedText>& items, std::size_t limit) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
    if (i) out += ", ";
    out += fmt::format("\"{}\"", items[i].text);
  }
  return out + "]";
}

}  // namespace

std::string reported_model_name() { return fmt::format("nvidia/{}", MODEL_FOLDER); }

std::size_t model_thread_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 8;
  auto count = static_cast<std::size_t>(CPU_COUNT(&set));
  if (count == 0) return 8;
  return std::min(count, MAX_MODEL_THREADS);
}

TranscriberEngine::TranscriberEngine(std::filesystem::path model_dir, std::optional<std::filesystem::path> ffmpeg_dir,
                                     asr::ExecutionProvider provider, audio::AudioBudget budget,
                                     ChunkSettings chunking)
    : model_dir_(std::move(model_dir)),
      ffmpeg_dir_(std::move(ffmpeg_dir)),
      provider_(provider),
      budget_(std::move(budget)),
      chunking_(chunking) {}

Result<asr::TdtRecognizer, EngineError> TranscriberEngine::load_recognizer(std::size_t threads) const {
  asr::SessionSettings settings;
  settings.intra_op_threads = threads;
  settings.inter_op_threads = 1;
  settings.provider = provider_;
  auto dir = recognizer_dir();
  auto loaded = asr::TdtRecognizer::load(dir, settings);
  if (!loaded)
    return fail(error(EngineError::Kind::ModelLoadError,
                      fmt::format("{} (path: {})", asr::to_string(loaded.error()), dir.string())));
  return std::move(*loaded);
}

Result<std::vector<ChunkSpan>, EngineError> TranscriberEngine::plan(const std::filesystem::path& ffmpeg_dir,
                                                                    const std::filesystem::path& prepared,
                                                                    double duration,
                                                                    const audio::PrepareLimits& limits,
                                                                    const log::Span* span) const {
  if (!chunking_.at_silence) return plan_chunks(duration, chunking_.seconds);
  // Only the searched stretch before each boundary is read, so memory stays
  // that of one chunk however long the recording is.
  std::size_t cuts = 0;
  auto find_cut = [&](const SearchRange& range) -> Result<double, EngineError> {
    auto file = TempFile::create(".wav");
    if (!file) return fail(error(EngineError::Kind::IoError, file.error().message()));
    auto cut = audio::extract_segment(ffmpeg_dir, prepared, file->path(), range.from, range.to - range.from, 16000u,
                                      static_cast<std::uint16_t>(1), limits.children);
    if (!cut) return fail(from_ffmpeg(cut.error()));
    auto samples = audio::read_wav_f32(file->path());
    if (!samples) return fail(error(EngineError::Kind::AudioLoadError, samples.error()));
    const double at =
        std::min(range.to, range.from + static_cast<double>(quietest_cut(*samples, 16000)) / 16000.0);
    log::write_in(span, log::Level::Debug, TARGET, "Chunk {} ends at {:.2f}s, the quietest 100 ms in {:.2f}s - {:.2f}s",
                  ++cuts, at, range.from, range.to);
    return at;
  };
  return plan_chunks_at_silence(duration, chunking_.seconds, find_cut);
}

Result<void, EngineError> TranscriberEngine::preload() {
  std::unique_lock<std::mutex> lock(model_mutex_, std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error& e) {
    return fail(error(EngineError::Kind::ModelLoadError, fmt::format("Failed to acquire model lock: {}", e.what())));
  }
  if (model_) {
    log::info(TARGET, "Transcription model already loaded");
    return {};
  }
  auto threads = model_thread_count();
  log::info(TARGET, "Pre-loading transcription model (threads={}, provider={})", threads,
            asr::provider_name(provider_));
  auto started = Clock::now();
  auto loaded = load_recognizer(threads);
  if (!loaded) return fail(std::move(loaded).error());
  model_.emplace(std::move(*loaded));
  loaded_.store(true, std::memory_order_relaxed);
  log::info(TARGET, "Transcription model loaded in {:.2f}s", seconds_since(started));
  return {};
}

Result<TranscriptionResult, EngineError> TranscriberEngine::transcribe(const std::filesystem::path& input,
                                                                            bool word_timestamps, bool persist_model,
                                                                            std::stop_token stop,
                                                                            const log::Span* request_span,
                                                                            ChunkObserver* observer) {
  const auto t0 = Clock::now();
  const auto limits = budget_.for_request(stop);

  auto prepared = audio::prepare_audio(ffmpeg_dir_, input, TARGET, limits, request_span);
  if (stop.stop_requested()) return fail(canceled());
  if (!prepared) {
    const auto& failure = prepared.error();
    if (const auto* ffmpeg = failure.ffmpeg()) return fail(from_ffmpeg(*ffmpeg));
    if (const auto* too_long = failure.audio_too_long()) {
      auto refused = error(EngineError::Kind::AudioLoadError, too_long->to_string());
      refused.over_limit = true;
      return fail(std::move(refused));
    }
    if (const auto* full = failure.temp_space_full())
      return fail(error(full->busy ? EngineError::Kind::Overloaded : EngineError::Kind::AudioLoadError,
                        full->to_string()));
    return fail(error(EngineError::Kind::IoError, failure.temp_file()->message()));
  }
  // prepare_audio succeeded, so the FFmpeg directory is known.
  const auto& ffmpeg_dir = *ffmpeg_dir_;

  // The plan comes from the samples the prepared file really holds; the
  // chunks themselves are cut one at a time below.
  const double duration = prepared->duration_seconds();
  if (duration > chunking_.seconds)
    log::write_in(request_span, log::Level::Info, TARGET,
                  "Audio duration {:.1f}s exceeds {}s, using chunked processing", duration, chunking_.seconds);
  auto planned = this->plan(ffmpeg_dir, prepared->path(), duration, limits, request_span);
  if (stop.stop_requested()) return fail(canceled());
  if (!planned) return fail(std::move(planned).error());
  const std::vector<ChunkSpan> plan = std::move(*planned);
  const std::size_t chunk_count = plan.empty() ? 1 : plan.size();
  if (observer) observer->planned(chunk_count, duration);

  std::unique_lock<std::mutex> lock(model_mutex_, std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error& e) {
    return fail(error(EngineError::Kind::ModelLoadError, fmt::format("Failed to acquire model lock: {}", e.what())));
  }
  const UnloadUnlessKept unload_on_failure{model_, lock, persist_model};
  if (stop.stop_requested()) return fail(canceled());

  double load_time = 0.0;
  if (!model_) {
    auto threads = model_thread_count();
    log::write_in(request_span, log::Level::Info, TARGET, "Loading model (persist_model={}, threads={}, provider={})",
                  persist_model, threads, asr::provider_name(provider_));
    auto loaded = load_recognizer(threads);
    if (!loaded) return fail(std::move(loaded).error());
    model_.emplace(std::move(*loaded));
    loaded_.store(true, std::memory_order_relaxed);
    load_time = seconds_since(t0);
  } else {
    log::write_in(request_span, log::Level::Info, TARGET, "Using cached model (persist_model={})", persist_model);
  }

  const auto t1 = Clock::now();
  const auto mode = word_timestamps ? asr::TimingGranularity::Words : asr::TimingGranularity::Sentences;
  std::vector<std::string> chunk_texts;
  TranscriptionResult result;
  for (std::size_t index = 0; index < chunk_count; ++index) {
    if (stop.stop_requested()) return fail(canceled());
    if (auto done = observer ? observer->recorded(index) : std::nullopt) {
      chunk_texts.push_back(std::move(done->text));
      for (auto& segment : done->segments) result.segments.push_back(std::move(segment));
      continue;
    }
    // Whole recordings are read as prepared; a planned chunk is cut into its
    // own file, which goes away at the end of this iteration.
    AudioChunk chunk{prepared->path(), 0.0, std::nullopt};
    if (!plan.empty()) {
      const ChunkSpan& span = plan[index];
      auto file = TempFile::create(".wav");
      if (!file) return fail(error(EngineError::Kind::IoError, file.error().message()));
      auto cut = audio::extract_segment(ffmpeg_dir, prepared->path(), file->path(), span.offset, span.length, 16000u,
                                        static_cast<std::uint16_t>(1), limits.children);
      if (stop.stop_requested()) return fail(canceled());
      if (!cut) return fail(from_ffmpeg(cut.error()));
      chunk = AudioChunk{file->path(), span.offset, std::move(*file)};
      log::write_in(request_span, log::Level::Debug, TARGET, "Created chunk {}: {:.1f}s - {:.1f}s", index + 1,
                    span.offset, span.offset + span.length);
    }

    auto samples = audio::read_wav_f32(chunk.path);
    if (!samples) return fail(error(EngineError::Kind::AudioLoadError, samples.error()));
    auto recognized = model_->recognize(std::move(*samples), 16000, 1, mode, stop);
    if (stop.stop_requested()) return fail(canceled());
    if (!recognized) return fail(error(EngineError::Kind::ProcessingError, asr::to_string(recognized.error())));
    log::write_in(request_span, log::Level::Debug, TARGET, "Chunk at offset {:.2f}s: text='{}', tokens={}",
                  chunk.offset, clip_utf8(recognized->text, 100), quoted_list(recognized->timestamps, 10));
    chunk_texts.push_back(recognized->text);

    std::vector<Word> shifted;
    shifted.reserve(recognized->timestamps.size());
    for (const auto& item : recognized->timestamps)
      shifted.push_back({item.text, shift_time(item.start, chunk.offset), shift_time(item.end, chunk.offset)});
    auto segments = group_into_segments(shifted);
    if (observer) {
      const double length = plan.empty() ? duration : plan[index].length;
      auto kept = observer->finished({index, chunk_count, chunk.offset, length, duration, recognized->text, segments});
      if (!kept) return fail(error(EngineError::Kind::IoError, std::move(kept).error()));
    }
    for (auto& segment : segments) result.segments.push_back(std::move(segment));
  }

  result.runtime.load_time = round_to_hundredths(load_time);
  result.runtime.transcription_time = round_to_hundredths(seconds_since(t1));
  result.runtime.total_time = round_to_hundredths(seconds_since(t0));
  if (!persist_model) {
    log::write_in(request_span, log::Level::Info, TARGET, "Unloading model after transcription to free memory");
    model_.reset();
    loaded_.store(false, std::memory_order_relaxed);
  }
  lock.unlock();

  for (std::size_t i = 0; i < chunk_texts.size(); ++i) {
    if (i) result.full_text += ' ';
    result.full_text += chunk_texts[i];
  }
  result.duration = result.segments.empty() ? 0.0 : round_to_hundredths(result.segments.back().end);
  result.runtime.model = reported_model_name();
  result.runtime.chunks = chunk_count;
  result.audio_seconds = duration;
  return result;
}

}  // namespace orvella::transcriber
