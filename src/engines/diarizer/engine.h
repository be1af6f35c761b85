#pragma once
// The diarization engine: one per server, shared by all requests. It finds
// speech stretches, embeds each one, clusters the embeddings into speakers and
// answers the labelled stretches. It caches the speaker-embedding model when a
// request asks it to. Analyses take turns at it in the order they asked, in
// slices of a few seconds while others wait (turn_queue.h).

#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "common/result.h"
#include "diarization/embedding.h"
#include "diarization/session.h"
#include "src/engines/audio/ffmpeg.h"
#include "src/engines/engine_error.h"
#include "src/engines/turn_queue.h"
#include "src/engines/diarizer/result.h"

namespace orvella::diarizer {

inline constexpr const char* SEGMENTATION_MODEL_FILE = "segmentation-3.0.onnx";
inline constexpr const char* EMBEDDING_MODEL_FILE = "wespeaker-voxceleb-resnet34-LM.onnx";
inline constexpr float CLUSTER_THRESHOLD = 0.86f;

class DiarizerEngine {
 public:
  // Loads nothing and touches no file.
  DiarizerEngine(std::filesystem::path model_dir, std::optional<std::filesystem::path> ffmpeg_dir,
                 diarization::DiarizationProvider provider, audio::AudioBudget budget = {});

  // Blocks for the whole analysis; call it from a thread that may block. A
  // stop requested on `stop` (the client went away) ends it at its next step
  // (its child killed, no further window or embedding, no clustering) with
  // IoError carrying operation_canceled.
  Result<DiarizationResult, EngineError> diarize(const std::string& audio_path, bool persist_model,
                                                   std::stop_token stop = {});

 private:
  std::filesystem::path model_dir_;
  std::optional<std::filesystem::path> ffmpeg_dir_;
  diarization::DiarizationProvider provider_;
  audio::AudioBudget budget_;

  TurnQueue turns_;
  // Set when an analysis ended by an exception during its turn: the cached
  // extractor may be half-used, so later requests are refused.
  bool poisoned_ = false;                                 // used only during a turn
  std::optional<diarization::SpeakerEmbedder> extractor_;  // used only during a turn
};

}  // namespace orvella::diarizer
