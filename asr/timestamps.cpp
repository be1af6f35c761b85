/*
 * Builds the recognizer's timed output from per-token pieces. merge_into_words walks the pieces
 * once, deciding for each whether it continues the word held in a WordBuilder or closes it.
 * merge_into_sentences reuses those words and groups them by terminal punctuation. assemble_result
 * picks one of the three views and builds the matching plain text; no state outlives a call.
 */
#include "asr/timestamps.h"

#include <string_view>

#include "asr/unicode_text.h"

namespace orvella::asr {
namespace {

constexpr std::string_view kWordStart = "\xE2\x96\x81";  // "▁" U+2581

bool starts_with_space_or_mark(std::string_view text) {
  // Either the U+2581 mark or a plain space marks a piece that begins a new word.
  return text.starts_with(kWordStart) || text.starts_with(' ');
}

std::string_view strip_leading(std::string_view text) {
  while (text.starts_with(kWordStart)) text.remove_prefix(kWordStart.size());
  while (text.starts_with(' ')) text.remove_prefix(1);
  return text;
}

bool is_attached_mark(std::string_view text) {
  return text == "!" || text == ")" || text == "," || text == "." || text == ":" || text == ";" || text == "?";
}

bool ends_sentence(std::string_view text) { return text.find_first_of(".?!") != std::string_view::npos; }

class WordBuilder {
 public:
  explicit WordBuilder(std::vector<TimedText>& out) : out_(out) {}

  bool empty() const { return current_.empty(); }

  void append(std::string_view clean, float piece_start) {
    // The word's start is the start of its first piece; an empty clean text leaves current_ empty,
    // so the next append sets the start again.
    if (current_.empty()) start_ = piece_start;
    current_.append(clean);
  }

  // Puts out the current word ending at `end`, unless it repeats the last one.
  void flush(float end) {
    if (current_.empty()) return;
    std::string lower = text::to_lower(current_);
    // Only the last word put out is compared, and a dropped word does not replace it: "the The
    // the" yields a single "the".
    if (lower != last_word_) {
      out_.push_back(TimedText{std::move(current_), start_, end});
      last_word_ = std::move(lower);
    }
    current_.clear();
  }

 private:
  std::vector<TimedText>& out_;
  std::string current_;
  float start_ = 0.0f;
  std::string last_word_;
};

}  // namespace

std::vector<TimedText> merge_into_words(std::span<const TimedText> pieces) {
  std::vector<TimedText> words;
  WordBuilder word(words);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const TimedText& piece = pieces[i];
    // A word is closed at the end of the piece before the one that closes it, so a gap before that
    // piece is not counted in the word.
    const float previous_end = i > 0 ? pieces[i - 1].end : 0.0f;
    if (text::trim_white_space(piece.text).empty()) {
      word.flush(previous_end);
      continue;
    }
    const std::string_view clean = strip_leading(piece.text);
    // A spaced "▁'s" or an unspaced "-ly" counts as a mark and is glued to the previous word; for
    // example "it" followed by "▁'s" gives "it's".
    const bool mark = clean.starts_with('\'') || clean.starts_with('-');
    const bool spaced = starts_with_space_or_mark(piece.text);
    const bool punctuation_only = text::all_ascii_punctuation(piece.text);
    // The first piece always opens a word. An unspaced "," is punctuation only, so it closes
    // "Hello" and becomes a word of its own; an unspaced "lo" extends "Hel". A piece starting with
    // U+2581 is never punctuation only, because those bytes are not ASCII.
    const bool continues = i > 0 && (spaced ? mark : (mark || !punctuation_only));
    if (!continues) word.flush(previous_end);
    word.append(clean, piece.start);
  }
  // The last word ends at the last piece's end; if a trailing blank piece already flushed it, this
  // call does nothing.
  if (!pieces.empty()) word.flush(pieces.back().end);
  return words;
}

std::vector<TimedText> merge_into_sentences(std::span<const TimedText> pieces) {
  const std::vector<TimedText> words = merge_into_words(pieces);
  std::vector<TimedText> sentences;
  std::vector<std::string> texts;
  float start = 0.0f;
  auto close = [&](float end) {
    std::string joined = join_word_texts(texts);
    if (!joined.empty()) sentences.push_back(TimedText{std::move(joined), start, end});
    texts.clear();
  };
  for (const TimedText& word : words) {
    // A sentence starts at its first word's start and ends at the end of the word holding the
    // stop.
    if (texts.empty()) start = word.start;
    texts.push_back(word.text);
    if (ends_sentence(word.text)) close(word.end);
  }
  // Words after the last stop still form a sentence, which ends with the last word.
  if (!texts.empty()) close(words.back().end);
  return sentences;
}

std::string join_word_texts(std::span<const std::string> texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // ["Hello", ",", "world", "."] joins as "Hello, world."; a text such as "..." is not one of
    // the exact marks and gets a space.
    if (i > 0 && !is_attached_mark(texts[i])) out.push_back(' ');
    out.append(texts[i]);
  }
  return out;
}

RecognitionResult assemble_result(std::vector<TimedText> pieces, std::optional<TimingGranularity> mode) {
  RecognitionResult result;
  switch (mode.value_or(TimingGranularity::Pieces)) {
    case TimingGranularity::Pieces: {
      std::string all;
      // Piece texts are concatenated exactly as given, word-start marks included; only White_Space
      // at the two ends is trimmed.
      for (const TimedText& piece : pieces) all.append(piece.text);
      result.text = std::string(text::trim_white_space(all));
      result.timestamps = std::move(pieces);
      break;
    }
    case TimingGranularity::Words: {
      result.timestamps = merge_into_words(pieces);
      std::vector<std::string> texts;
      texts.reserve(result.timestamps.size());
      for (const TimedText& word : result.timestamps) texts.push_back(word.text);
      result.text = join_word_texts(texts);
      break;
    }
    case TimingGranularity::Sentences: {
      result.timestamps = merge_into_sentences(pieces);
      for (std::size_t i = 0; i < result.timestamps.size(); ++i) {
        if (i > 0) result.text.push_back(' ');
        result.text.append(result.timestamps[i].text);
      }
      break;
    }
  }
  return result;
}

}  // namespace orvella::asr
