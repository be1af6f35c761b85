#pragma once
// The transcription engine: one per server, shared by all requests. It caches
// the recognizer (one request recognises at a time), cuts long recordings into
// chunks (240 seconds unless set otherwise), and builds the response record.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "asr/model_tdt.h"
#include "asr/session.h"
#include "common/log.h"
#include "common/result.h"
#include "src/engines/audio/ffmpeg.h"
#include "src/engines/engine_error.h"
#include "src/engines/transcriber/chunk_observer.h"
#include "src/engines/transcriber/chunking.h"
#include "src/engines/transcriber/result.h"

namespace orvella::transcriber {

inline constexpr std::size_t MAX_MODEL_THREADS = 12;
inline constexpr const char* MODEL_FOLDER = "parakeet-tdt-0.6b-v3-onnx";

class TranscriberEngine {
 public:
  TranscriberEngine(std::filesystem::path model_dir, std::optional<std::filesystem::path> ffmpeg_dir,
                    asr::ExecutionProvider provider, audio::AudioBudget budget = {}, ChunkSettings chunking = {});

  // Loads the recognizer unless it is already loaded.
  Result<void, EngineError> preload();

  // Blocks for the whole job (child processes and inference included); call it
  // from a thread that may block. Chunks are cut, recognised and deleted one
  // at a time, so the job holds at most the prepared audio and one chunk on
  // disk. A stop requested on `stop` (the client went away) ends the job at
  // its next step: its child is killed, the recognizer's run is terminated,
  // and the call fails with IoError carrying operation_canceled. Its log
  // lines are written in `span` (the request's, when a request asked). An
  // observer, when given, follows the run chunk by chunk (chunk_observer.h).
  Result<TranscriptionResult, EngineError> transcribe(const std::filesystem::path& input, bool word_timestamps,
                                                           bool persist_model, std::stop_token stop = {},
                                                           const log::Span* span = nullptr,
                                                           ChunkObserver* observer = nullptr);

  std::filesystem::path recognizer_dir() const { return model_dir_ / MODEL_FOLDER; }
  // The recognizer is loaded now (read without waiting for a running job).
  bool model_loaded() const noexcept { return loaded_.load(std::memory_order_relaxed); }

 private:
  Result<asr::TdtRecognizer, EngineError> load_recognizer(std::size_t threads) const;
  // The chunks of a prepared recording of this duration, empty when it is read whole.
  Result<std::vector<ChunkSpan>, EngineError> plan(const std::filesystem::path& ffmpeg_dir,
                                                   const std::filesystem::path& prepared, double duration,
                                                   const audio::PrepareLimits& limits, const log::Span* span) const;

  std::filesystem::path model_dir_;
  std::optional<std::filesystem::path> ffmpeg_dir_;
  asr::ExecutionProvider provider_;
  audio::AudioBudget budget_;
  ChunkSettings chunking_;
  std::mutex model_mutex_;
  std::optional<asr::TdtRecognizer> model_;  // guarded by model_mutex_
  std::atomic<bool> loaded_{false};          // mirrors model_.has_value()
};

// The model named in answers: "nvidia/" and the recognizer's folder name.
std::string reported_model_name();

// Processors available to this process, capped at MAX_MODEL_THREADS; 8 when unknown.
std::size_t model_thread_count();

}  // namespace orvella::transcriber
