// Cues from sentence segments and their SRT/WebVTT text: splitting of long
// sentences by time and by line length, glued punctuation, time formats.

#include "src/app/openai/subtitles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvella::openai {

// Lets gtest print a Cue as its times and quoted lines when a comparison fails. It sits in Cue's
// namespace so gtest finds it by argument-dependent lookup.
void PrintTo(const Cue& cue, std::ostream* os) {
  *os << cue.start << "-" << cue.end << " [";
  for (const auto& line : cue.lines) *os << "\"" << line << "\" ";
  *os << "]";
}

namespace {

using transcriber::Segment;
using transcriber::Word;

// Words of `n` characters each ("aaaa", "bbbb", ...) spaced `step` seconds
// apart from `start`, each lasting `step`.
Segment words_of_length(std::size_t count, std::size_t n, double start, double step) {
  Segment s;
  for (std::size_t i = 0; i < count; ++i) {
    // Letters cycle through a to z, so neighbouring words differ and a misplaced word shows up in
    // the failure output.
    s.words.push_back({std::string(n, static_cast<char>('a' + i % 26)), start + step * i, start + step * (i + 1)});
  }
  // count must be at least 1, since start and end are read from the first and last word. The
  // segment's text stays empty, so cues are built from the words alone.
  s.start = s.words.front().start;
  s.end = s.words.back().end;
  return s;
}

struct CueCase {
  const char* name;
  std::vector<Segment> segments;
  std::vector<Cue> expected;
};


class BuildCues : public ::testing::TestWithParam<CueCase> {};

TEST_P(BuildCues, Splits) { EXPECT_EQ(build_cues(GetParam().segments), GetParam().expected); }

// The comma, "'s" and "." are separate words, and the expected cue joins each to the word before
// it without a space.
const Segment HELLO{"Hello, world's end.", 0.5, 1.6,
                    {{"Hello", 0.5, 0.8}, {",", 0.8, 0.9}, {"world", 0.9, 1.2}, {"'s", 1.2, 1.3}, {"end", 1.3, 1.5},
                     {".", 1.5, 1.6}}};

// Together these cases fix the rules. A line holds at most 42 characters, counted as code points;
// a cue holds at most two lines and 7 seconds. Cues split only between words, and a word longer
// than 7 seconds still forms its own cue. A segment without words becomes one cue of its text, and
// an empty one gives none. Each cue runs from its first word's start to its last word's end, so
// the first cue of nine ends at 2.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildCues,
    ::testing::Values(
        CueCase{"short_sentence_is_one_cue_with_glued_punctuation", {HELLO}, {{0.5, 1.6, {"Hello, world's end."}}}},
        CueCase{"each_sentence_its_own_cue",
                {HELLO, Segment{"Fine.", 2.0, 2.4, {{"Fine", 2.0, 2.3}, {".", 2.3, 2.4}}}},
                {{0.5, 1.6, {"Hello, world's end."}}, {2.0, 2.4, {"Fine."}}}},
        // 9 words of 8 characters: lines hold 4 (4*8+3 = 35; a fifth would make 44).
        CueCase{"long_text_fills_two_lines_then_a_new_cue",
                {words_of_length(9, 8, 0.0, 0.25)},
                {{0.0, 2.0, {"aaaaaaaa bbbbbbbb cccccccc dddddddd", "eeeeeeee ffffffff gggggggg hhhhhhhh"}},
                 {2.0, 2.25, {"iiiiiiii"}}}},
        // Exactly 42 characters fit on one line: 6 words of 6 + 5 spaces = 41, plus ",": 42.
        CueCase{"line_of_exactly_42_characters",
                {Segment{"", 0.0, 1.0,
                         {{"aaaaaa", 0.0, 0.1}, {"bbbbbb", 0.1, 0.2}, {"cccccc", 0.2, 0.3}, {"dddddd", 0.3, 0.4},
                          {"eeeeee", 0.4, 0.5}, {"ffffff", 0.5, 0.6}, {",", 0.6, 0.7}, {"g", 0.7, 1.0}}}},
                {{0.0, 1.0, {"aaaaaa bbbbbb cccccc dddddd eeeeee ffffff,", "g"}}}},
        // Characters, not bytes: 21 two-byte letters twice make 43 characters.
        CueCase{"characters_are_code_points",
                {Segment{"", 0.0, 1.0,
                         {{"ééééééééééééééééééééé", 0.0, 0.5}, {"ééééééééééééééééééééé", 0.5, 1.0}}}},
                {{0.0, 1.0, {"ééééééééééééééééééééé", "ééééééééééééééééééééé"}}}},
        // 7 s is allowed, 7.01 s is not: 1.0 + 7 * 1.0 ends at 8.0.
        CueCase{"seven_seconds_fit",
                {words_of_length(7, 2, 1.0, 1.0)},
                {{1.0, 8.0, {"aa bb cc dd ee ff gg"}}}},
        CueCase{"longer_than_seven_seconds_splits_at_a_word",
                {Segment{"", 1.08, 8.5,
                         {{"Hello", 1.08, 4.5}, {"world", 4.5, 8.09}, {".", 8.09, 8.5}}}},
                {{1.08, 4.5, {"Hello"}}, {4.5, 8.5, {"world."}}}},
        CueCase{"a_single_long_word_keeps_its_own_cue",
                {Segment{"", 0.0, 20.0, {{"Hmm", 0.0, 9.0}, {"yes", 9.0, 20.0}}}},
                {{0.0, 9.0, {"Hmm"}}, {9.0, 20.0, {"yes"}}}},
        CueCase{"segment_without_words_is_one_unit",
                {Segment{"Hello world.", 0.32, 0.56, {}}},
                {{0.32, 0.56, {"Hello world."}}}},
        CueCase{"empty_segment_gives_no_cue", {Segment{"", 0.0, 1.0, {}}}, {}},
        CueCase{"line_breaks_inside_words_become_spaces",
                {Segment{"", 0.0, 1.0, {{"a\nb", 0.0, 1.0}}}},
                {{0.0, 1.0, {"a b"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CueTimes, FormatsAndRounding) {
  struct Case {
    double seconds;
    const char* srt;
    const char* vtt;
  };
  // Times round to the millisecond, so 1.2345 gives 235 and 59.9996 carries into a full minute.
  // Hours grow past two digits, and negative times clamp to zero. SRT puts a comma before the
  // milliseconds and WebVTT a period.
  const Case cases[] = {
      {0.0, "00:00:00,000", "00:00:00.000"},      {0.32, "00:00:00,320", "00:00:00.320"},
      {1.2345, "00:00:01,235", "00:00:01.235"},  {59.9996, "00:01:00,000", "00:01:00.000"},
      {3723.5, "01:02:03,500", "01:02:03.500"},  {360000.0, "100:00:00,000", "100:00:00.000"},
      {-1.0, "00:00:00,000", "00:00:00.000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(srt_time(c.seconds), c.srt) << c.seconds;
    EXPECT_EQ(vtt_time(c.seconds), c.vtt) << c.seconds;
  }
}

TEST(SubtitleText, SrtAndVtt) {
  // Only WebVTT escapes <, > and &. SRT writes the text as it is and numbers cues from 1. Each cue
  // ends with a blank line.
  const std::vector<Cue> cues = {{0.5, 1.6, {"Hello, <unk> & more"}}, {2.0, 9.25, {"first line", "second line"}}};
  EXPECT_EQ(to_srt(cues),
            "1\n00:00:00,500 --> 00:00:01,600\nHello, <unk> & more\n\n"
            "2\n00:00:02,000 --> 00:00:09,250\nfirst line\nsecond line\n\n");
  EXPECT_EQ(to_vtt(cues),
            "WEBVTT\n\n"
            "00:00:00.500 --> 00:00:01.600\nHello, &lt;unk&gt; &amp; more\n\n"
            "00:00:02.000 --> 00:00:09.250\nfirst line\nsecond line\n\n");
  // With no cues SRT output is empty, while WebVTT still writes its header.
  EXPECT_EQ(to_srt({}), "");
  EXPECT_EQ(to_vtt({}), "WEBVTT\n\n");
}

}  // namespace
}  // namespace orvella::openai
