/*
 * Builds response segments from timed words. Times are shifted to the recording and rounded to
 * hundredths, words are cut into groups ending at sentence punctuation, and each group's text is
 * joined with spaces chosen word by word.
 */
#include "src/engines/transcriber/segments.h"

#include <cmath>

#include "common/rounding.h"

namespace orvella::transcriber {
namespace {

// Covers the four ASCII punctuation ranges from '!' to '~', skipping digits and letters; space and
// control bytes do not count.
bool is_ascii_punctuation(unsigned char c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

bool has_non_punctuation(std::string_view text) {
  // Bytes of multi-byte UTF-8 sequences are >= 0x80 and count as non-punctuation.
  for (unsigned char c : text)
    if (!is_ascii_punctuation(c)) return true;
  return false;
}

bool ends_sentence(std::string_view text) {
  return !text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?');
}

// The group must not be empty, since front() and back() are read. The segment runs from the first
// word's start to the last word's end.
Segment close_group(std::span<const Word> group) {
  Segment segment;
  std::vector<std::string> texts;
  texts.reserve(group.size());
  for (const auto& item : group) texts.push_back(item.word);
  segment.text = join_segment_text(texts);
  segment.start = round_to_hundredths(group.front().start);
  segment.end = round_to_hundredths(group.back().end);
  segment.words.assign(group.begin(), group.end());
  return segment;
}

}  // namespace

double shift_time(float chunk_time, double chunk_offset) {
  float shifted = chunk_time + static_cast<float>(chunk_offset);
  float scaled = shifted * 100.0f;
  return static_cast<double>(std::round(scaled)) / 100.0;
}

std::string join_segment_text(std::span<const std::string> texts) {
  std::string out;
  for (const auto& text : texts) {
    // Punctuation-only or apostrophe-led words attach without a space: "it", "'s", "," gives
    // "it's,".
    if (!text.empty() && !out.empty() && has_non_punctuation(text) && text.front() != '\'') out.push_back(' ');
    out += text;
  }
  return out;
}

std::vector<Segment> group_into_segments(std::span<const Word> items) {
  std::vector<Segment> segments;
  std::size_t group_start = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (ends_sentence(items[i].word)) {
      segments.push_back(close_group(items.subspan(group_start, i + 1 - group_start)));
      group_start = i + 1;
    }
  }
  // Trailing words without a sentence end still form a last segment; empty input gives no
  // segments.
  if (group_start < items.size()) segments.push_back(close_group(items.subspan(group_start)));
  return segments;
}

}  // namespace orvella::transcriber
