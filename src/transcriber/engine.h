#pragma once
// The transcription engine: one per server, shared by all requests. It caches
// the recognizer (one request recognises at a time), cuts long recordings into
// chunks (240 seconds unless set otherwise), and builds the response record.

#include <filesystem>
#include <mutex>
#include <optional>

#include "asr/model_tdt.h"
#include "asr/session.h"
#include "common/result.h"
#include "src/transcriber/chunking.h"
#include "src/transcriber/error.h"
#include "src/transcriber/result.h"

namespace orvella::transcriber {

inline constexpr std::size_t MAX_MODEL_THREADS = 12;
inline constexpr const char* MODEL_FOLDER = "parakeet-tdt-0.6b-v3-onnx";

class TranscriberEngine {
 public:
  TranscriberEngine(std::filesystem::path model_dir, std::optional<std::filesystem::path> ffmpeg_dir,
                    asr::ExecutionProvider provider, ChunkSettings chunking = {});

  // Loads the recognizer unless it is already loaded.
  Result<void, TranscriberError> preload();

  // Blocks for the whole job (child processes and inference included); call it
  // from a thread that may block.
  Result<TranscriptionResult, TranscriberError> transcribe(const std::filesystem::path& input, bool word_timestamps,
                                                           bool persist_model);

  std::filesystem::path recognizer_dir() const { return model_dir_ / MODEL_FOLDER; }

 private:
  Result<asr::TdtRecognizer, TranscriberError> load_recognizer(std::size_t threads) const;
  // The chunks of a prepared recording of this duration, empty when it is read whole.
  Result<std::vector<ChunkSpan>, TranscriberError> plan(const std::filesystem::path& ffmpeg_dir,
                                                        const std::filesystem::path& prepared, double duration) const;

  std::filesystem::path model_dir_;
  std::optional<std::filesystem::path> ffmpeg_dir_;
  asr::ExecutionProvider provider_;
  ChunkSettings chunking_;
  std::mutex model_mutex_;
  std::optional<asr::TdtRecognizer> model_;  // guarded by model_mutex_
};

// Processors available to this process, capped at MAX_MODEL_THREADS; 8 when unknown.
std::size_t model_thread_count();

}  // namespace orvella::transcriber
