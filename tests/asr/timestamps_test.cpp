/*
 * Tests the text side of recognition. ids_to_pieces turns decoded token ids and their encoder
 * frames into timed pieces. assemble_result regroups those pieces into pieces, words or sentences,
 * each with its text and times. The file also covers join_word_texts and the Unicode lower-casing
 * and trimming helpers that word grouping relies on. Vocabularies are built directly with
 * TokenTable::set, so each case controls every token text.
 */
#include "asr/timestamps.h"

#include <gtest/gtest.h>

#include "asr/decoder_tdt.h"
#include "asr/unicode_text.h"
#include "asr_test_support.h"

namespace orvella::asr {
namespace {

using Texts = std::vector<std::string>;
using Timed = std::vector<TimedText>;

// Renders timed items with their times, for readable failure messages.
std::string show(const Timed& items) {
  std::string out;
  for (const auto& t : items) out += "[" + t.text + " " + std::to_string(t.start) + "-" + std::to_string(t.end) + "]";
  return out;
}

// Vocabulary with the given texts at ids 0, 1, 2, ...
TokenTable vocabulary_of(const Texts& texts) {
  TokenTable table;
  for (std::size_t id = 0; id < texts.size(); ++id) table.set(id, texts[id]);
  return table;
}

// With a hop of 160 and a rate of 16000, frame 5 starts at 0.4 s, so each frame spans 0.08 s here.
// A piece ends where the next one starts, so " a" and "b", both on frame 0, make " a" zero-length.
// The last piece ends 0.01 s after its start, and the word-start mark of the first token comes out
// as a leading space.
TEST(IdsToPieces, TimesComeFromTheEncoderFrames) {
  const TokenTable vocab = vocabulary_of({"\xE2\x96\x81" "a", "b", "c"});
  const std::vector<std::size_t> ids{0, 1, 2}, frames{0, 0, 5};
  const Timed pieces = ids_to_pieces(vocab, ids, frames, 160, 16000);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], (TimedText{" a", 0.0f, 0.0f}));
  EXPECT_EQ(pieces[1], (TimedText{"b", 0.0f, 0.4f}));
  EXPECT_EQ(pieces[2], (TimedText{"c", 0.4f, 0.4f + 0.01f}));
}

// "<pad>" and "<>" are dropped while "<unk>" is kept. " Hello" ends at the dropped <pad>'s frame 3
// (0.24 s), "<unk>" at frame 4 runs to the dropped "<>" at frame 5 (0.4 s), and " world" at frame
// 6 is last, so it ends at 0.48 + 0.01.
TEST(IdsToPieces, BracketedTokensAreDroppedButTheirFrameEndsThePieceBefore) {
  const TokenTable vocab = vocabulary_of({"<unk>", "\xE2\x96\x81Hello", "<pad>", "\xE2\x96\x81world", "<>"});
  const std::vector<std::size_t> ids{1, 2, 0, 4, 3}, frames{0, 3, 4, 5, 6};
  const Timed pieces = ids_to_pieces(vocab, ids, frames, 160, 16000);
  EXPECT_EQ(pieces, (Timed{{" Hello", 0.0f, 0.24f}, {"<unk>", 0.32f, 0.4f}, {" world", 0.48f, 0.48f + 0.01f}}))
      << show(pieces);
}

// The cases show a space inserted before digits after "version", "a" and an accented word, but not
// after "x" or "A". No space is inserted when the previous token already ends in a digit ("x1"),
// when the token mixes digits and letters ("2x"), or between two digit tokens. A dropped "<pad>"
// in between does not stop the spacing.
TEST(IdsToPieces, DigitsAfterAWordAreSpacedOut) {
  const struct {
    Texts tokens;
    std::string joined;
  } cases[] = {
      {{"\xE2\x96\x81version", "3"}, " version 3"},
      {{"\xE2\x96\x81" "a", "5"}, " a 5"},
      {{"\xE2\x96\x81x", "5"}, " x5"},
      {{"\xE2\x96\x81" "A", "5"}, " A5"},
      {{"5", "7"}, "57"},
      {{"\xE2\x96\x81version", "\xE2\x96\x81" "3"}, " version 3"},
      {{"\xE2\x96\x81" "caf\xC3\xA9", "12"}, " caf\xC3\xA9 12"},
      {{"\xE2\x96\x81x1", "2"}, " x12"},
      {{"\xE2\x96\x81" "ab", "2x"}, " ab2x"},
      {{"\xE2\x96\x81" "ab", "<pad>", "3"}, " ab 3"},
      {{"\xE2\x96\x81" "ab", ""}, " ab "},  // an empty token counts as digits only
  };
  for (const auto& c : cases) {
    const TokenTable vocab = vocabulary_of(c.tokens);
    std::vector<std::size_t> ids, frames;
    // Each token gets its own frame, so times play no part; only the joined text is checked.
    for (std::size_t i = 0; i < c.tokens.size(); ++i) ids.push_back(i), frames.push_back(i);
    std::string joined;
    for (const auto& piece : ids_to_pieces(vocab, ids, frames, 160, 16000)) joined += piece.text;
    EXPECT_EQ(joined, c.joined);
  }
}

// One input piece list, with the expected text and times for each granularity; piece timestamps
// are expected to equal the input.
struct ModeCase {
  const char* name;
  Timed pieces;
  std::string pieces_text;
  std::string words_text;
  Timed words;
  std::string sentences_text;
  Timed sentences;
};

class ResultModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ResultModes, GiveTheirTextsAndTimes) {
  const ModeCase& c = GetParam();
  // No granularity and Pieces both give the piece text, with leading space trimmed, and leave the
  // timestamps as given.
  const RecognitionResult pieces = assemble_result(c.pieces, std::nullopt);
  EXPECT_EQ(pieces.text, c.pieces_text);
  EXPECT_EQ(pieces.timestamps, c.pieces);
  EXPECT_EQ(assemble_result(c.pieces, TimingGranularity::Pieces).text, c.pieces_text);

  // A word spans from its first piece's start to its last piece's end, e.g. "don" 0.0 plus "'t"
  // ending 0.16.
  const RecognitionResult words = assemble_result(c.pieces, TimingGranularity::Words);
  EXPECT_EQ(words.text, c.words_text);
  EXPECT_EQ(words.timestamps, c.words) << show(words.timestamps);

  const RecognitionResult sentences = assemble_result(c.pieces, TimingGranularity::Sentences);
  EXPECT_EQ(sentences.text, c.sentences_text);
  EXPECT_EQ(sentences.timestamps, c.sentences) << show(sentences.timestamps);
}

// A word repeating the one before it, ignoring case, is dropped from words and sentences but stays
// in the piece text. An apostrophe piece joins its word even when spaced. A "." ends a sentence
// even inside "3.5". A "?" after "!" starts a new word that absorbs "ing". Pieces keep word-start
// marks, while words split on them.
INSTANTIATE_TEST_SUITE_P(
    Examples, ResultModes,
    ::testing::Values(
        ModeCase{"no_pieces", {}, "", "", {}, "", {}},
        ModeCase{"hello_world",
                 {{" Hello", 0.0f, 0.24f}, {",", 0.24f, 0.32f}, {" world", 0.32f, 0.8f}, {".", 0.8f, 0.81f}},
                 "Hello, world.",
                 "Hello, world.",
                 {{"Hello", 0.0f, 0.24f}, {",", 0.24f, 0.32f}, {"world", 0.32f, 0.8f}, {".", 0.8f, 0.81f}},
                 "Hello, world.",
                 {{"Hello, world.", 0.0f, 0.81f}}},
        ModeCase{"repeat_ignoring_case_is_dropped",
                 {{" the", 0.0f, 0.08f}, {" The", 0.08f, 0.16f}, {" cat", 0.16f, 0.17f}},
                 "the The cat",
                 "the cat",
                 {{"the", 0.0f, 0.08f}, {"cat", 0.16f, 0.17f}},
                 "the cat",
                 {{"the cat", 0.0f, 0.17f}}},
        ModeCase{"repeat_with_unicode_case",
                 {{" \xC3\x89t\xC3\xA9", 0.0f, 0.08f}, {" \xC3\xA9T\xC3\x89", 0.08f, 0.09f}},
                 "\xC3\x89t\xC3\xA9 \xC3\xA9T\xC3\x89",
                 "\xC3\x89t\xC3\xA9",
                 {{"\xC3\x89t\xC3\xA9", 0.0f, 0.08f}},
                 "\xC3\x89t\xC3\xA9",
                 {{"\xC3\x89t\xC3\xA9", 0.0f, 0.08f}}},
        ModeCase{"apostrophe_and_hyphen_join",
                 {{" don", 0.0f, 0.08f}, {"'t", 0.08f, 0.16f}, {" well", 0.16f, 0.24f}, {"-", 0.24f, 0.32f},
                  {"known", 0.32f, 0.33f}},
                 "don't well-known",
                 "don't well-known",
                 {{"don't", 0.0f, 0.16f}, {"well-known", 0.16f, 0.33f}},
                 "don't well-known",
                 {{"don't well-known", 0.0f, 0.33f}}},
        ModeCase{"spaced_apostrophe_still_joins",
                 {{" it", 0.0f, 0.08f}, {" 's", 0.08f, 0.09f}},
                 "it 's",
                 "it's",
                 {{"it's", 0.0f, 0.09f}},
                 "it's",
                 {{"it's", 0.0f, 0.09f}}},
        ModeCase{"dot_inside_a_word_ends_a_sentence",
                 {{" It", 0.0f, 0.08f}, {" is", 0.08f, 0.16f}, {" 3.5", 0.16f, 0.24f}, {" now", 0.24f, 0.32f},
                  {" e.g", 0.32f, 0.33f}},
                 "It is 3.5 now e.g",
                 "It is 3.5 now e.g",
                 {{"It", 0.0f, 0.08f}, {"is", 0.08f, 0.16f}, {"3.5", 0.16f, 0.24f}, {"now", 0.24f, 0.32f},
                  {"e.g", 0.32f, 0.33f}},
                 "It is 3.5 now e.g",
                 {{"It is 3.5", 0.0f, 0.24f}, {"now e.g", 0.24f, 0.33f}}},
        ModeCase{"two_sentences",
                 {{" I", 0.0f, 0.08f}, {" agree", 0.08f, 0.16f}, {".", 0.16f, 0.24f}, {" Fine", 0.24f, 0.25f}},
                 "I agree. Fine",
                 "I agree. Fine",
                 {{"I", 0.0f, 0.08f}, {"agree", 0.08f, 0.16f}, {".", 0.16f, 0.24f}, {"Fine", 0.24f, 0.25f}},
                 "I agree. Fine",
                 {{"I agree.", 0.0f, 0.24f}, {"Fine", 0.24f, 0.25f}}},
        ModeCase{"white_space_piece_ends_a_word",
                 {{" good", 0.0f, 0.08f}, {" ", 0.08f, 0.16f}, {"bye", 0.16f, 0.17f}},
                 "good bye",
                 "good bye",
                 {{"good", 0.0f, 0.08f}, {"bye", 0.16f, 0.17f}},
                 "good bye",
                 {{"good bye", 0.0f, 0.17f}}},
        ModeCase{"punctuation_runs_are_words",
                 {{",", 0.0f, 0.08f}, {" Wow", 0.08f, 0.16f}, {"!", 0.16f, 0.24f}, {"?", 0.24f, 0.32f},
                  {"ing", 0.32f, 0.33f}},
                 ", Wow!?ing",
                 ", Wow! ?ing",
                 {{",", 0.0f, 0.08f}, {"Wow", 0.08f, 0.16f}, {"!", 0.16f, 0.24f}, {"?ing", 0.24f, 0.33f}},
                 ", Wow! ?ing",
                 {{", Wow!", 0.0f, 0.24f}, {"?ing", 0.24f, 0.33f}}},
        ModeCase{"word_start_marks_are_read_too",
                 {{"\xE2\x96\x81" "Big", 0.0f, 0.08f}, {"\xE2\x96\x81" "cat", 0.08f, 0.09f}},
                 "\xE2\x96\x81" "Big" "\xE2\x96\x81" "cat",
                 "Big cat",
                 {{"Big", 0.0f, 0.08f}, {"cat", 0.08f, 0.09f}},
                 "Big cat",
                 {{"Big cat", 0.0f, 0.09f}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A single closing mark from ",:;!?.)" attaches without a space. "(" and the two-mark "?!" stay
// spaced, and a leading "," simply starts the text.
TEST(JoinWordTexts, AttachesSingleClosingMarks) {
  const struct {
    Texts texts;
    std::string joined;
  } cases[] = {
      {{}, ""},
      {{"a"}, "a"},
      {{"a", ",", "b"}, "a, b"},
      {{"x", ":", ";", "!", "?", ".", ")"}, "x:;!?.)"},
      {{"a", "(", "b", ")"}, "a ( b)"},
      {{"a", "?!"}, "a ?!"},
      {{",", "a"}, ", a"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_word_texts(c.texts), c.joined);
}

// Results are compared byte for byte, so mappings that lengthen the text and context-dependent
// forms must come out exactly.
TEST(UnicodeText, FullLowerCasing) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"ABC def", "abc def"},
      {"\xC3\x80\xC3\x89", "\xC3\xA0\xC3\xA9"},                  // ÀÉ -> àé
      {"\xC4\xB0", "i\xCC\x87"},                                 // İ -> i + combining dot above
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> οδος (final sigma)
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                  // ΣΑ -> σα
      {"\xCE\xA3", "\xCF\x83"},                                  // a lone Σ is not word-final
      {"\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8"},  // ПРИ -> при
  };
  for (const auto& c : cases) EXPECT_EQ(text::to_lower(c.in), c.out) << c.in;
}

// Unicode white space is stripped from both ends only; the interior space of "a b" is kept.
TEST(UnicodeText, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(text::trim_white_space("\xE3\x80\x80 a b\t\xC2\xA0"), "a b");  // ideographic space, NBSP
  EXPECT_EQ(text::trim_white_space(" \n"), "");
  EXPECT_EQ(text::trim_white_space("\xE2\x96\x81"), "\xE2\x96\x81");  // "▁" is not white space
}

}  // namespace
}  // namespace orvella::asr
