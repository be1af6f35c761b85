#pragma once
// Timed text: pieces (one per emitted token) merged into words and sentences,
// and the recognizer's result for each timing granularity. Pure functions.

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvella::asr {

enum class TimingGranularity { Pieces = 0, Words = 1, Sentences = 2 };

// A piece, word or sentence; times in seconds from the start of the buffer.
struct TimedText {
  std::string text;
  float start = 0.0f;
  float end = 0.0f;

  friend bool operator==(const TimedText&, const TimedText&) = default;
};

struct RecognitionResult {
  std::string text;
  std::vector<TimedText> timestamps;  // pieces, words or sentences by mode
};

// Merges pieces into words. A piece starting with "▁" or a space starts a
// word, except that one whose text (after those) begins with an apostrophe or
// hyphen joins the word before it; an unspaced piece extends the word unless
// it is ASCII punctuation only, which becomes a word of its own. Blank pieces
// end the current word. A word equal, ignoring case, to the word put out just
// before it is dropped together with its time span.
std::vector<TimedText> merge_into_words(std::span<const TimedText> pieces);

// Merges pieces into words, then words into sentences: a sentence ends after
// a word containing ".", "?" or "!" anywhere (so "3.5" ends one too).
std::vector<TimedText> merge_into_sentences(std::span<const TimedText> pieces);

// Joins texts with single spaces, except that a text that is exactly one of
// "!", ")", ",", ".", ":", ";", "?" is attached without a space.
std::string join_word_texts(std::span<const std::string> texts);

// The result for a mode (absent means Pieces):
//   Pieces:    the pieces; their texts concatenated and trimmed of white space.
//   Words:     merge_into_words; join_word_texts of the words.
//   Sentences: merge_into_sentences; the sentences joined with single spaces.
RecognitionResult assemble_result(std::vector<TimedText> pieces, std::optional<TimingGranularity> mode);

}  // namespace orvella::asr
