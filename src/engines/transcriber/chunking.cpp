#include "src/engines/transcriber/chunking.h"

#include <algorithm>

namespace orvella::transcriber {

std::vector<ChunkSpan> plan_chunks(double duration) {
  std::vector<ChunkSpan> chunks;
  if (!(duration > MAX_CHUNK_SECONDS)) return chunks;
  double offset = 0.0;
  while (offset < duration) {
    double remaining = duration - offset;
    if (remaining < MIN_CHUNK_SECONDS) break;
    double length = std::min(remaining, MAX_CHUNK_SECONDS);
    chunks.push_back({offset, length});
    offset += length;
  }
  return chunks;
}

}  // namespace orvella::transcriber
