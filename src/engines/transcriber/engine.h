#pragma once
// The transcription engine: one per server, shared by all requests. It caches
// the recognizer, cuts long recordings into chunks (240 seconds unless set
// otherwise), and builds the response record. Requests take turns at the
// recognizer chunk by chunk, in the order they asked (turn_queue.h).

#include <atomic>
#include <memory>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "asr/model_tdt.h"
#include "asr/session.h"
#include "common/elapsed.h"
#include "common/log.h"
#include "common/result.h"
#include "src/engines/audio/ffmpeg.h"
#include "src/engines/engine_error.h"
#include "src/engines/turn_queue.h"
#include "src/engines/audio/pcm_range.h"
#include "src/engines/transcriber/chunk_observer.h"
#include "src/engines/transcriber/chunking.h"
#include "src/engines/transcriber/result.h"

namespace orvella::transcriber {

inline constexpr std::size_t MAX_MODEL_THREADS = 12;
inline constexpr const char* MODEL_FOLDER = "parakeet-tdt-0.6b-v3-onnx";

class TranscriberEngine {
 public:
  TranscriberEngine(std::filesystem::path model_dir, std::optional<std::filesystem::path> ffmpeg_dir,
                    asr::ExecutionProvider provider, audio::AudioBudget budget = {}, ChunkSettings chunking = {},
                    std::size_t threads = 0);

  // Loads the recognizer unless it is already loaded.
  Result<void, EngineError> preload();

  // Blocks for the whole job (child processes and inference included); call it
  // from a thread that may block. Chunks are read from the prepared audio and
  // recognised one at a time, each in its own turn at the recognizer, so the
  // job holds the prepared audio on disk and one chunk in memory. A stop
  // requested on `stop` (the client went away) ends the job at its next step:
  // its child is killed, the recognizer's run is terminated, and the call
  // fails with a Canceled error. It never throws (engine_steps.h). Its log
  // lines are written in `span` (the request's, when a request asked). An
  // observer follows the chunks as they finish and may supply ones
  // recognised earlier.
  //
  // With persist_model off the recognizer is unloaded when the request ends,
  // whether it succeeded or failed, unless another request is using it or
  // waiting for it: that one would only load it again.
  Result<TranscriptionResult, EngineError> transcribe(const std::filesystem::path& input, bool word_timestamps,
                                                           bool persist_model, std::stop_token stop = {},
                                                           const log::Span* span = nullptr,
                                                           ChunkObserver* observer = nullptr);

  // Whether FFmpeg reads audio out of `input` (engine_steps.h probe_upload),
  // within the server's bound on probes. Blocks for the probe.
  Result<void, EngineError> probe(const std::filesystem::path& input, std::stop_token stop = {}) const;
  // How a live session's recognition asks for the recognizer.
  enum class LiveWork {
    Final,    // an utterance that ended: an Urgent turn
    Partial,  // the text so far of one still going on: only when the recognizer is free
  };
  // Recognises 16 kHz mono samples held in memory (live transcription) in a
  // turn of its own and returns the text; blocks, never throws. Partial work
  // that finds the recognizer busy or others waiting returns nullopt at once.
  // A stop requested on `stop` ends the run (Canceled). The recognizer is
  // loaded when needed and kept: live sessions come utterance after
  // utterance; release_live drops it when the last one ends.
  Result<std::optional<std::string>, EngineError> recognise_samples(std::vector<float> samples, LiveWork work,
                                                                    std::stop_token stop = {},
                                                                    const log::Span* span = nullptr);
  // A live session ended: the recognizer is dropped unless `keep` (the
  // server keeps it) or another request or session uses it. Blocks for a turn.
  void release_live(bool keep, const log::Span* span = nullptr);
  // Counts a live session as a user of the recognizer while it lives, so that
  // no request unloads it between the session's utterances.
  std::unique_ptr<TurnQueue::Use> live_use() { return std::make_unique<TurnQueue::Use>(turns_); }

  std::filesystem::path recognizer_dir() const { return model_dir_ / MODEL_FOLDER; }
  // The recognizer is loaded now (read without waiting for a running job).
  bool model_loaded() const noexcept { return loaded_.load(std::memory_order_relaxed); }

 private:
  // What the caller asked of one transcription.
  struct RequestOptions {
    bool word_timestamps = false;
    bool persist_model = false;
    std::stop_token stop;
    const log::Span* span = nullptr;
  };
  // How far one request has come with the recognizer: for its load time, and
  // the recognition time that counts from the moment the recognizer was ready.
  struct ModelReadiness {
    Clock::time_point request_started;
    Clock::time_point recognition_started;
    double load_time = 0.0;
    bool announced = false;  // the recognizer was ready (loaded or cached) for this request
  };

  // transcribe() without its rule for exceptions.
  Result<TranscriptionResult, EngineError> run(const std::filesystem::path& input, const RequestOptions& request,
                                               ChunkObserver* observer);
  Result<asr::TdtRecognizer, EngineError> load_recognizer(std::size_t threads) const;
  // The chunks of a prepared recording: one spanning it whole when it is not cut.
  Result<ChunkPlan, EngineError> plan(const audio::PcmRange& audio, double duration, const log::Span* span) const;
  // Loads the recognizer unless loaded; call during a turn. True when it loaded.
  Result<bool, EngineError> ensure_model(bool persist_model, const log::Span* span);
  // Drops the recognizer during a turn when no other request uses it or waits.
  void unload_unless_shared(std::string_view why, const log::Span* span);
  // Drops the recognizer; call during a turn.
  void drop_model();
  // Chunk `index` of the plan in a turn of its own: the recognizer made ready,
  // the chunk recognised, the recognizer unloaded after the last chunk unless
  // kept or shared, and the chunk's lines logged.
  Result<ChunkReport, EngineError> recognise_in_turn(const audio::PcmRange& audio, const ChunkPlan& plan,
                                                     std::size_t index, const RequestOptions& request,
                                                     ModelReadiness& readiness);
  // Recognises one chunk during a turn, its times shifted to the recording.
  Result<ChunkReport, EngineError> recognise_chunk(const audio::PcmRange& audio, const ChunkSpan& span,
                                                   bool word_timestamps, std::stop_token stop, const log::Span* span_of_request);

  std::filesystem::path model_dir_;
  std::optional<std::filesystem::path> ffmpeg_dir_;
  asr::ExecutionProvider provider_;
  audio::AudioBudget budget_;
  ChunkSettings chunking_;
  std::size_t threads_;  // the recognizer's intra-op threads; 0: model_thread_count()
  TurnQueue turns_;
  std::optional<asr::TdtRecognizer> model_;  // used only during a turn
  std::atomic<bool> loaded_{false};          // mirrors model_.has_value()
};

// The model named in answers: "nvidia/" and the recognizer's folder name.
std::string reported_model_name();

// Processors this process may keep busy (cpu_share.h), capped at
// MAX_MODEL_THREADS; 8 when unknown.
std::size_t model_thread_count();

}  // namespace orvella::transcriber
