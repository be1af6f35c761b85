#pragma once
// Follows a transcription chunk by chunk: streaming answers, job progress and
// resumable jobs hook in here without the engine knowing about any of them.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>
#include "common/result.h"
#include "src/engines/transcriber/result.h"   // Segment

namespace orvella::transcriber {

// One recognised chunk, with times already shifted to the whole recording.
struct ChunkReport {
  std::size_t index = 0;         // 0-based position in the plan
  std::size_t total = 1;         // chunks in the plan (1 when the recording is read whole)
  double offset = 0.0;           // seconds from the recording's start
  double length = 0.0;           // seconds of audio in this chunk
  double audio_seconds = 0.0;    // the whole prepared recording's duration
  std::string text;              // the chunk's text as recognised
  std::vector<Segment> segments; // the chunk's segments (words included when asked for)
};

class ChunkObserver {
 public:
  virtual ~ChunkObserver() = default;
  // The plan is known; called once before any chunk is recognised.
  virtual void planned(std::size_t /*total*/, double /*audio_seconds*/) {}
  // A chunk finished by an earlier run of the same job (same input and options): the engine uses it
  // instead of recognising the chunk again. nullopt: recognise it now.
  virtual std::optional<ChunkReport> recorded(std::size_t /*index*/) { return std::nullopt; }
  // A chunk was just recognised (not called for recorded ones). An error message ends the run
  // with an EngineError of kind IoError carrying that message.
  virtual Result<void, std::string> finished(const ChunkReport& /*report*/) { return {}; }
};

}  // namespace orvella::transcriber
