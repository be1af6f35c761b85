#pragma once
// From a chunk's timed items to response segments: times shifted to file time
// and rounded, items grouped into sentences, texts joined.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/engines/transcriber/result.h"

namespace orvella::transcriber {

// File time of a chunk-relative time: the sum and the scaling by 100 happen
// in single precision (as the recognizer's times are), the rounding half away
// from zero, then the division by 100 in double.
double shift_time(float chunk_time, double chunk_offset);

// Joins item texts with one space, except before an empty text, a text made
// only of ASCII punctuation, or one that begins with an apostrophe.
std::string join_segment_text(std::span<const std::string> texts);

// Groups the (already shifted) items of one chunk into segments, closing a
// segment after an item whose text ends with '.', '!' or '?'.
std::vector<Segment> group_into_segments(std::span<const Word> items);

}  // namespace orvella::transcriber
