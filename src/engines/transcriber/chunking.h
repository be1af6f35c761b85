#pragma once
// How a recording is cut for recognition: one piece up to 240 s, otherwise
// back-to-back 240 s pieces with a tail under one second left out.

#include <vector>

namespace orvella::transcriber {

inline constexpr double MAX_CHUNK_SECONDS = 240.0;
inline constexpr double MIN_CHUNK_SECONDS = 1.0;

struct ChunkSpan {
  double offset;  // seconds from the start of the recording
  double length;  // seconds
};

// Empty when the recording is read whole (duration <= 240 s, or unknown = 0).
std::vector<ChunkSpan> plan_chunks(double duration);

}  // namespace orvella::transcriber
