#pragma once
// How a recording is cut for recognition: one piece up to the chunk length
// (240 s unless set otherwise), otherwise back-to-back pieces of at most that
// length, with a tail under one second left out. On request each cut moves
// back to the quietest 100 ms of the chunk's last fifth, so that pieces end
// in a pause instead of inside a word.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/result.h"
#include "src/engines/engine_error.h"

namespace orvella::transcriber {

// The default chunk length; audio up to it is read whole.
inline constexpr double MAX_CHUNK_SECONDS = 240.0;
inline constexpr double MIN_CHUNK_SECONDS = 1.0;
// A cut at silence looks for the quietest stretch of this length...
inline constexpr double QUIET_WINDOW_SECONDS = 0.1;
// ...within this share of the chunk length before the nominal boundary.
inline constexpr double SILENCE_SEARCH_SHARE = 0.2;

struct ChunkSettings {
  double seconds = MAX_CHUNK_SECONDS;
  bool at_silence = false;
};

struct ChunkSpan {
  double offset;  // seconds from the start of the recording
  double length;  // seconds
};

// The chunks a recording is recognised in, in order.
struct ChunkPlan {
  std::vector<ChunkSpan> spans;
  bool whole = false;  // one chunk spanning the whole recording, which is not cut
};

// Empty when the recording is read whole (duration <= chunk_seconds, or
// unknown = 0).
std::vector<ChunkSpan> plan_chunks(double duration, double chunk_seconds = MAX_CHUNK_SECONDS);

// The stretch of a recording, in seconds from its start, searched for a pause
// before one nominal boundary: [from, to), to being the nominal boundary.
struct SearchRange {
  double from;
  double to;
};

// Finds where to cut inside a search range: a time in [from, to].
using FindCut = std::function<Result<double, EngineError>(const SearchRange&)>;

// As plan_chunks, but each chunk that is not the last ends where find_cut
// says, looking in the last SILENCE_SEARCH_SHARE of a chunk of full length
// that starts at the previous cut. Chunks therefore never exceed
// chunk_seconds, and each next chunk starts exactly at the previous cut.
// The first error of find_cut ends the plan.
Result<std::vector<ChunkSpan>, EngineError> plan_chunks_at_silence(double duration, double chunk_seconds,
                                                                        const FindCut& find_cut);

// Where to cut within these samples: the middle of their quietest
// QUIET_WINDOW_SECONDS (least sum of squares), measured on a 10 ms grid from
// their first sample. When several windows are equally quiet, the last run of
// adjacent ones wins (nearest the nominal boundary) and the cut goes to the
// middle of the stretch they cover. Fewer samples than one window: the middle.
// Returned in samples from the first one.
std::size_t quietest_cut(std::span<const float> samples, std::uint32_t sample_rate);

}  // namespace orvella::transcriber
