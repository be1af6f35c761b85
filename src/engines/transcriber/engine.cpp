/*
 * Transcribes prepared uploads and live audio with one recognizer that requests share through
 * turns_. run prepares the upload, plans chunks (cut at the quietest stretch when
 * chunking_.at_silence is set) and recognises each chunk in its own turn. An optional
 * ChunkObserver can supply chunks from an earlier run or reject a new one. The recognizer is
 * loaded by the first turn that needs it, with its timings kept in ModelReadiness. It is unloaded
 * after the last chunk or a failure unless persist_model is set or other requests share it. Live
 * samples go through recognise_samples and release_live.
 */
#include "src/engines/transcriber/engine.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "common/elapsed.h"
#include "common/log.h"
#include "common/rounding.h"
#include "common/sample_rate.h"
#include "common/temp_file.h"
#include "src/engines/audio/ffmpeg.h"
#include "src/engines/audio/wav.h"
#include "src/engines/cpu_share.h"
#include "src/engines/engine_steps.h"
#include "src/engines/transcriber/chunking.h"
#include "src/engines/transcriber/segments.h"

namespace orvella::transcriber {
namespace {

constexpr std::string_view TARGET = "orvella::transcriber::engine";

// Tags every error raised here with Engine::Transcriber.
EngineError error(EngineError::Kind kind, std::string detail) {
  return engine_error(Engine::Transcriber, kind, std::move(detail));
}

// The job was stopped because nobody waits for its answer any more.
EngineError canceled() { return EngineError::canceled(Engine::Transcriber); }

// At most max_bytes of text, cut on a UTF-8 character boundary.
std::string_view clip_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] exists because text is longer than max_bytes. Stepping back over continuation bytes
  // (10xxxxxx) ends the cut before any character that straddles max_bytes: a two-byte character at
  // bytes 99-100 with max 100 cuts at 99.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string quoted_list(const std::vector<asr::TimedText>& items, std::size_t limit) {
  std::string out = "[";
  // Only the first limit texts are listed, each wrapped in double quotes as it stands.
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
    if (i) out += ", ";
    out += fmt::format("\"{}\"", items[i].text);
  }
  return out + "]";
}

}  // namespace

std::string reported_model_name() { return fmt::format("nvidia/{}", MODEL_FOLDER); }

// The thread count used when the engine is constructed with 0 threads.
std::size_t model_thread_count() { return choose_threads(std::nullopt, MAX_MODEL_THREADS, 8).threads; }

TranscriberEngine::TranscriberEngine(std::filesystem::path model_dir, std::optional<std::filesystem::path> ffmpeg_dir,
                                     asr::ExecutionProvider provider, audio::AudioBudget budget,
                                     ChunkSettings chunking, std::size_t threads)
    : model_dir_(std::move(model_dir)),
      ffmpeg_dir_(std::move(ffmpeg_dir)),
      provider_(provider),
      budget_(std::move(budget)),
      chunking_(chunking),
      threads_(threads == 0 ? model_thread_count() : threads) {}

// Intra-op threads come from the argument and inter-op work stays on one thread; a load failure
// becomes a ModelLoadError naming the directory.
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

Result<ChunkPlan, EngineError> TranscriberEngine::plan(const audio::PcmRange& audio, double duration,
                                                       const log::Span* span) const {
  if (duration > chunking_.seconds)
    log::write_in(span, log::Level::Info, TARGET, "Audio duration {:.1f}s exceeds {}s, using chunked processing",
                  duration, chunking_.seconds);
  // An empty plan from either path, including one for an unknown duration of 0, becomes a single
  // whole chunk from 0 to duration.
  std::vector<ChunkSpan> spans;
  // Without silence search the plan is fixed lengths; otherwise find_cut moves each boundary,
  // reading audio as it goes.
  if (!chunking_.at_silence) {
    spans = plan_chunks(duration, chunking_.seconds);
  } else {
    // Only the searched stretch before each boundary is read, so memory stays
    // that of one chunk however long the recording is.
    std::size_t cuts = 0;
    auto find_cut = [&](const SearchRange& range) -> Result<double, EngineError> {
      auto samples = audio.read_seconds(range.from, range.to - range.from);
      if (!samples) return fail(error(EngineError::Kind::AudioLoadError, samples.error()));
      // quietest_cut counts samples from range.from, and the min keeps the cut at or before the
      // nominal boundary. With a 240 s chunk the range is 48 s long, e.g. 192-240 s, and a cut at
      // sample 400000 gives 192 + 25 = 217 s.
      const double at =
          std::min(range.to, range.from + static_cast<double>(quietest_cut(*samples, SAMPLE_RATE)) / SAMPLE_RATE);
      log::write_in(span, log::Level::Debug, TARGET, "Chunk {} ends at {:.2f}s, the quietest 100 ms in {:.2f}s - {:.2f}s",
                    ++cuts, at, range.from, range.to);
      return at;
    };
    auto planned = plan_chunks_at_silence(duration, chunking_.seconds, find_cut);
    if (!planned) return fail(std::move(planned).error());
    spans = std::move(*planned);
  }
  // No cut: the recording is read whole, as one chunk.
  if (spans.empty()) return ChunkPlan{{{0.0, duration}}, true};
  return ChunkPlan{std::move(spans), false};
}

Result<void, EngineError> TranscriberEngine::preload() {
  // The load runs inside a turn, like every other use of model_ here.
  auto turn = turns_.take();
  return without_exceptions(Engine::Transcriber, [&]() -> Result<void, EngineError> {
    if (model_) {
      log::info(TARGET, "Transcription model already loaded");
      return {};
    }
    auto threads = threads_;
    log::info(TARGET, "Pre-loading transcription model (threads={}, provider={})", threads,
              asr::provider_name(provider_));
    auto started = Clock::now();
    auto loaded = load_recognizer(threads);
    if (!loaded) return fail(std::move(loaded).error());
    model_.emplace(std::move(*loaded));
    // loaded_ mirrors model_ for code that reads it without holding a turn, such as release_live
    // and the failure guard in run.
    loaded_.store(true, std::memory_order_relaxed);
    log::info(TARGET, "Transcription model loaded in {:.2f}s", seconds_since(started));
    return {};
  });
}

// The caller holds a turn. Returns true only when this call loaded the model, and false when it
// was already there; recognise_in_turn uses this to decide whether to record a load time.
Result<bool, EngineError> TranscriberEngine::ensure_model(bool persist_model, const log::Span* span) {
  if (model_) {
    log::write_in(span, log::Level::Info, TARGET, "Using cached model (persist_model={})", persist_model);
    return false;
  }
  auto threads = threads_;
  log::write_in(span, log::Level::Info, TARGET, "Loading model (persist_model={}, threads={}, provider={})",
                persist_model, threads, asr::provider_name(provider_));
  auto loaded = load_recognizer(threads);
  if (!loaded) return fail(std::move(loaded).error());
  model_.emplace(std::move(*loaded));
  loaded_.store(true, std::memory_order_relaxed);
  return true;
}

// Expects the caller to hold a turn, as every caller here does; with no model it does nothing.
void TranscriberEngine::unload_unless_shared(std::string_view why, const log::Span* span) {
  if (!model_) return;
  // Others using or waiting for the recognizer would only load it again.
  if (!turns_.sole_user()) {
    log::write_in(span, log::Level::Info, TARGET, "Keeping model loaded: other requests are using it");
    return;
  }
  log::write_in(span, log::Level::Info, TARGET, "Unloading model after {} to free memory", why);
  drop_model();
}

// Called with a turn held, and also used as the cleanup when recognition throws.
void TranscriberEngine::drop_model() {
  model_.reset();
  loaded_.store(false, std::memory_order_relaxed);
#if defined(__GLIBC__)
  // The recognizer's freed memory would otherwise stay in the allocator's
  // free lists, resident, until a later request happens to reuse it.
  ::malloc_trim(0);
#endif
}

// Reads only this chunk's samples, recognises them and shifts word times by the chunk's offset
// before grouping them into segments; index, total and audio_seconds are left for run to fill in.
Result<ChunkReport, EngineError> TranscriberEngine::recognise_chunk(const audio::PcmRange& audio,
                                                                    const ChunkSpan& span, bool word_timestamps,
                                                                    std::stop_token stop,
                                                                    const log::Span* span_of_request) {
  auto samples = audio.read_seconds(span.offset, span.length);
  if (!samples) return fail(error(EngineError::Kind::AudioLoadError, samples.error()));
  const auto mode = word_timestamps ? asr::TimingGranularity::Words : asr::TimingGranularity::Sentences;
  auto recognized = model_->recognize(std::move(*samples), SAMPLE_RATE, 1, mode, stop);
  // Checked before the recognizer's result, so a stop reports cancellation even if recognition
  // also failed.
  if (stop.stop_requested()) return fail(canceled());
  if (!recognized) return fail(error(EngineError::Kind::ProcessingError, asr::to_string(recognized.error())));
  log::write_in(span_of_request, log::Level::Debug, TARGET, "Chunk at offset {:.2f}s: text='{}', tokens={}",
                span.offset, clip_utf8(recognized->text, 100), quoted_list(recognized->timestamps, 10));

  ChunkReport report;
  report.offset = span.offset;
  report.length = span.length;
  report.text = std::move(recognized->text);
  std::vector<Word> shifted;
  shifted.reserve(recognized->timestamps.size());
  for (const auto& item : recognized->timestamps)
    shifted.push_back({item.text, shift_time(item.start, span.offset), shift_time(item.end, span.offset)});
  report.segments = group_into_segments(shifted);
  return report;
}

namespace {

// The answer from the chunks in plan order: their texts joined by single
// spaces, their segments one after another.
TranscriptionResult assemble(std::vector<ChunkReport> chunks) {
  TranscriptionResult result;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i) result.full_text += ' ';
    result.full_text += chunks[i].text;
    for (auto& segment : chunks[i].segments) result.segments.push_back(std::move(segment));
  }
  // The duration is the last segment's end rounded to hundredths, or 0 with no segments; chunks
  // counts recorded chunks too.
  result.duration = result.segments.empty() ? 0.0 : round_to_hundredths(result.segments.back().end);
  result.runtime.model = reported_model_name();
  result.runtime.chunks = chunks.size();
  return result;
}

}  // namespace

// Blocks for a turn (failing if stopped meanwhile), loads the model if needed, recognises one
// chunk and gives the turn back; the wait for the turn is subtracted from the logged chunk time.
Result<ChunkReport, EngineError> TranscriberEngine::recognise_in_turn(const audio::PcmRange& audio,
                                                                      const ChunkPlan& plan, std::size_t index,
                                                                      const RequestOptions& request,
                                                                      ModelReadiness& readiness) {
  const auto chunk_started = Clock::now();
  std::optional<TurnQueue::Turn> turn;
  if (auto taken = take_turn(Engine::Transcriber, turns_, turn, request.stop); !taken)
    return fail(std::move(taken).error());
  const double waited = seconds_since(chunk_started);
  // model_ can be empty on a later chunk if it was dropped between this request's turns. It is
  // then loaded again, but the readiness times stay those of the first chunk.
  if (!readiness.announced || !model_) {
    auto loaded = ensure_model(request.persist_model, request.span);
    if (!loaded) return fail(std::move(loaded).error());
    // As before turns per chunk: the load time counts from the request's
    // start, and recognition from the moment the model was ready.
    if (*loaded && !readiness.announced) readiness.load_time = seconds_since(readiness.request_started);
    if (!readiness.announced) readiness.recognition_started = Clock::now();
    readiness.announced = true;
  }
  const auto& span = plan.spans[index];
  if (!plan.whole)
    log::write_in(request.span, log::Level::Debug, TARGET, "Created chunk {}: {:.1f}s - {:.1f}s", index + 1,
                  span.offset, span.offset + span.length);
  // The recognizer may be left half-used by an exception: it is dropped (the
  // turn is still held), and the next chunk or request loads it afresh.
  auto report = without_exceptions(
      Engine::Transcriber,
      [&] { return recognise_chunk(audio, span, request.word_timestamps, request.stop, request.span); },
      [this] { drop_model(); });
  if (!report) return fail(std::move(report).error());
  const std::size_t total = plan.spans.size();
  const bool last = index + 1 == total;
  // The unload happens before the turn is released, so no other request gets a turn in between.
  if (last && !request.persist_model) unload_unless_shared("transcription", request.span);
  turn.reset();
  log::write_in(request.span, log::Level::Info, TARGET,
                "Chunk {} of {} done in {:.2f}s ({:.1f}s of audio at {:.1f}s, waited {:.2f}s for the model)",
                index + 1, total, seconds_since(chunk_started) - waited, span.length, span.offset, waited);
  return report;
}

Result<void, EngineError> TranscriberEngine::probe(const std::filesystem::path& input, std::stop_token stop) const {
  return without_exceptions(Engine::Transcriber, [&] {
    return probe_upload(Engine::Transcriber, ffmpeg_dir_, input, budget_.for_request(stop), stop);
  });
}

Result<TranscriptionResult, EngineError> TranscriberEngine::transcribe(const std::filesystem::path& input,
                                                                       bool word_timestamps, bool persist_model,
                                                                       std::stop_token stop,
                                                                       const log::Span* request_span,
                                                                       ChunkObserver* observer) {
  const RequestOptions request{word_timestamps, persist_model, std::move(stop), request_span};
  return without_exceptions(Engine::Transcriber, [&] { return run(input, request, observer); });
}

Result<TranscriptionResult, EngineError> TranscriberEngine::run(const std::filesystem::path& input,
                                                                const RequestOptions& request,
                                                                ChunkObserver* observer) {
  const auto& stop = request.stop;
  ModelReadiness readiness;
  readiness.request_started = Clock::now();

  auto prepared = prepare_upload(Engine::Transcriber, ffmpeg_dir_, input, TARGET, budget_.for_request(stop), stop,
                                 request.span);
  if (!prepared) return fail(std::move(prepared).error());
  auto audio = audio::PcmRange::open(prepared->path(), prepared->samples());
  if (!audio) return fail(error(EngineError::Kind::AudioLoadError, audio.error()));

  // The plan comes from the samples the prepared file really holds; each
  // chunk is read from it when its turn comes.
  const double duration = prepared->duration_seconds();
  auto planned = plan(*audio, duration, request.span);
  // Cancellation is checked before the plan's own error, so a stop during the silence search
  // reports as canceled.
  if (stop.stop_requested()) return fail(canceled());
  if (!planned) return fail(std::move(planned).error());
  const ChunkPlan& chunk_plan = *planned;
  const std::size_t total = chunk_plan.spans.size();
  // Called once, after planning and before any chunk, recorded ones included.
  if (observer) observer->planned(total, duration);

  // Held for the whole run across all chunks, not only while a turn is held.
  const TurnQueue::Use use(turns_);
  bool succeeded = false;
  // A request that ends early unloads the recognizer it did not keep just as
  // a finished one does; it takes one more turn to do so.
  struct UnloadAfterFailure {
    TranscriberEngine& engine;
    const bool& used;
    const bool& succeeded;
    bool keep;
    const log::Span* span;
    // Runs on every return after the guard's declaration, and since the guard is declared after
    // use, it runs while use is still alive. It does nothing if the request keeps the model,
    // succeeded, never reached the model (readiness.announced still false), or nothing is loaded.
    ~UnloadAfterFailure() {
      if (keep || succeeded || !used || !engine.loaded_.load(std::memory_order_relaxed)) return;
      auto turn = engine.turns_.take();
      if (turn) engine.unload_unless_shared("a failed transcription", span);
    }
  } const unload_after_failure{*this, readiness.announced, succeeded, request.persist_model, request.span};
  // Reset again when the first recognised chunk gets the model; when every chunk is recorded,
  // transcription_time still counts from here.
  readiness.recognition_started = Clock::now();
  std::vector<ChunkReport> chunks;
  chunks.reserve(total);
  for (std::size_t index = 0; index < total; ++index) {
    if (stop.stop_requested()) return fail(canceled());
    if (observer) {
      // A recorded chunk is used as given, keeping the index and times it was stored with, and it
      // is not passed to finished.
      if (auto earlier = observer->recorded(index)) {
        chunks.push_back(std::move(*earlier));
        continue;
      }
    }
    auto report = recognise_in_turn(*audio, chunk_plan, index, request, readiness);
    if (!report) return fail(std::move(report).error());
    // recognise_chunk leaves these unset, so they are filled in before the observer sees the
    // report.
    report->index = index;
    report->total = total;
    report->audio_seconds = duration;
    if (observer) {
      auto accepted = observer->finished(*report);
      // A rejected chunk ends the run and is not added to chunks.
      if (!accepted) return fail(error(EngineError::Kind::IoError, std::move(accepted).error()));
    }
    chunks.push_back(std::move(*report));
  }

  // Set before assembling so that the failure guard leaves the model alone.
  succeeded = true;
  auto result = assemble(std::move(chunks));
  result.audio_seconds = duration;
  result.runtime.load_time = round_to_hundredths(readiness.load_time);
  // Measured up to now, so it includes the time later chunks spent waiting for turns.
  result.runtime.transcription_time = round_to_hundredths(seconds_since(readiness.recognition_started));
  result.runtime.total_time = round_to_hundredths(seconds_since(readiness.request_started));
  return result;
}

// Partial work gives up at once with an empty optional when the queue is busy, while other work
// waits for an urgent turn. The model is loaded as persistent, so it stays after the call until
// release_live or another request unloads it.
Result<std::optional<std::string>, EngineError> TranscriberEngine::recognise_samples(std::vector<float> samples,
                                                                                     LiveWork work,
                                                                                     std::stop_token stop,
                                                                                     const log::Span* span) {
  return without_exceptions(Engine::Transcriber, [&]() -> Result<std::optional<std::string>, EngineError> {
    std::optional<TurnQueue::Turn> turn;
    if (work == LiveWork::Partial) {
      turn = turns_.try_take();
      if (!turn) return std::optional<std::string>{};
    } else if (auto taken = take_turn(Engine::Transcriber, turns_, turn, stop, TurnQueue::Priority::Urgent); !taken) {
      return fail(std::move(taken).error());
    }
    if (!model_) {
      auto loaded = ensure_model(true, span);
      if (!loaded) return fail(std::move(loaded).error());
    }
    auto recognized = without_exceptions(
        Engine::Transcriber,
        [&]() -> Result<std::string, EngineError> {
          auto result = model_->recognize(std::move(samples), SAMPLE_RATE, 1, asr::TimingGranularity::Sentences, stop);
          if (stop.stop_requested()) return fail(canceled());
          if (!result) return fail(error(EngineError::Kind::ProcessingError, asr::to_string(result.error())));
          return std::move(result->text);
        },
        [this] { drop_model(); });
    if (!recognized) return fail(std::move(recognized).error());
    return std::optional<std::string>(std::move(*recognized));
  });
}

void TranscriberEngine::release_live(bool keep, const log::Span* span) {
  // Nothing to do when the session keeps the model or none is loaded; otherwise it waits for a
  // turn before unloading.
  if (keep || !loaded_.load(std::memory_order_relaxed)) return;
  auto turn = turns_.take();
  if (turn) unload_unless_shared("the live session", span);
}

}  // namespace orvella::transcriber
