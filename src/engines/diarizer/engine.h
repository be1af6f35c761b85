#pragma once
// The diarization engine: one per server, shared by all requests. It finds
// speech stretches, embeds each one, clusters the embeddings into speakers and
// answers the labelled stretches. It caches the speaker-embedding model when a
// request asks it to. Analyses take turns at it in the order they asked, in
// slices of a few seconds while others wait (turn_queue.h), and a request
// reads its samples only once its turn has come, so memory does not grow
// with the number of requests waiting.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "common/log.h"
#include "common/result.h"
#include "diarization/embedding.h"
#include "diarization/session.h"
#include "src/engines/audio/ffmpeg.h"
#include "src/engines/engine_error.h"
#include "src/engines/diarizer/known_voices.h"
#include "src/engines/diarizer/options.h"
#include "src/engines/turn_queue.h"
#include "src/engines/diarizer/result.h"

namespace orvella::diarizer {

inline constexpr const char* SEGMENTATION_MODEL_FILE = "segmentation-3.0.onnx";
inline constexpr const char* EMBEDDING_MODEL_FILE = "wespeaker-voxceleb-resnet34-LM.onnx";
inline constexpr float CLUSTER_THRESHOLD = 0.86f;
// The most intra-op threads a session gets, however many processors there are.
inline constexpr std::size_t MAX_MODEL_THREADS = 8;
// A found speaker is named after a known voice when the cosine similarity of
// its centroid and the voice's embedding is above this.
inline constexpr float KNOWN_SPEAKER_SIMILARITY = 0.5f;

class DiarizerEngine {
 public:
  // Loads nothing and touches no file. `threads`: the intra-op threads of
  // each model session; 0: the processors this process may use (cpu_share.h).
  DiarizerEngine(std::filesystem::path model_dir, std::optional<std::filesystem::path> ffmpeg_dir,
                 diarization::DiarizationProvider provider, audio::AudioBudget budget = {},
                 std::size_t threads = 0);

  // Blocks for the whole analysis; call it from a thread that may block. A
  // stop requested on `stop` (the client went away) ends it at its next step
  // (its child killed, no further window or embedding, no clustering) with
  // a Canceled error. It never throws (engine_steps.h).
  // Its log lines are written in `span` (the request's, when a request asked).
  //
  // `options` bound the number of speakers and name those who sound like a
  // known voice (the log says which reference named which speaker); without
  // options the answer is the threshold rule's alone. Each known voice is
  // embedded with the same model, under the same lock, before Phase 1.
  Result<DiarizationResult, EngineError> diarize(const std::string& audio_path, bool persist_model,
                                                   std::stop_token stop = {}, const log::Span* span = nullptr,
                                                   const DiarizationOptions& options = {});

  // The embedding model is cached now (read without waiting for a running analysis).
  bool model_loaded() const noexcept { return loaded_.load(std::memory_order_relaxed); }

  // Known speakers' clips made into voices with this engine's FFmpeg and its
  // bound on FFmpeg children (known_voices.h). Blocks.
  Result<std::vector<KnownVoice>, ReferenceError> prepare_known_voices(std::span<const SpeakerReference> references,
                                                                       std::stop_token stop = {}) const;

 private:
  // diarize() without its rule for exceptions.
  Result<DiarizationResult, EngineError> analyse(const std::string& audio_path, bool persist_model,
                                                 const std::stop_token& stop, const log::Span* span,
                                                 const DiarizationOptions& options);

  std::filesystem::path model_dir_;
  std::optional<std::filesystem::path> ffmpeg_dir_;
  diarization::DiarizationProvider provider_;
  audio::AudioBudget budget_;
  std::size_t threads_;

  TurnQueue turns_;
  // Dropped when an analysis ends by an exception (running out of memory,
  // say): that request fails with ProcessingError, the next one reloads.
  std::optional<diarization::SpeakerEmbedder> extractor_;  // used only during a turn
  std::atomic<bool> loaded_{false};                        // mirrors extractor_.has_value()
};

}  // namespace orvella::diarizer
