// One bounded, printable line out of a child's standard error.
#include "src/engines/audio/child_error_line.h"

#include <gtest/gtest.h>

namespace orvella::audio {
namespace {

// Blank input gives an empty result. Kept lines are joined with " | ", and a repeated line is kept
// only once. "@ 0x" followed by hex digits is removed along with the space before it. Backslash,
// control bytes and every byte above 0x7e become lower-case \xNN escapes.
TEST(ChildErrorLine, LastInformativeLinesOnOneLine) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"nothing", "", ""},
      {"blank lines only", "\n \n\r\n", ""},
      {"one line", "Invalid data found when processing input\n", "Invalid data found when processing input"},
      {"last three distinct lines, in order",
       "banner\nfirst\n[mp3 @ 0x55d0c4a2f8c0] Header missing\nError while decoding\nError while decoding\n"
       "Conversion failed!\n",
       "[mp3] Header missing | Error while decoding | Conversion failed!"},
      {"progress lines end at carriage returns", "size= 1kB\rsize= 2kB\rfailed\r", "size= 1kB | size= 2kB | failed"},
      {"addresses anywhere", "[in#0 @ 0x7f0a1b2c3d40] x @ 0xdeadbeef y", "[in#0] x y"},
      {"not an address", "a @ 0xz b @ 0x", "a @ 0xz b @ 0x"},
      {"control bytes and escapes", "bell\x07 esc\x1b[31m back\\slash \xff\xfe", "bell\\x07 esc\\x1b[31m back\\x5cslash \\xff\\xfe"},
      {"UTF-8 is escaped byte by byte", "caf\xC3\xA9", "caf\\xc3\\xa9"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
  };
  // The case name is streamed into the failure message so a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(child_error_line(c.in), c.out) << c.name;
}

TEST(ChildErrorLine, PathsAreNamed) {
  // PathNames maps a full path to a label, and the path is replaced wherever it appears in a line,
  // whether at the start or mid-sentence.
  const PathNames paths{{"/tmp/x/.tmpAb12Cd.txt", "input"}, {"/tmp/x/.tmpZz99Yy.wav", "output"}};
  EXPECT_EQ(child_error_line("/tmp/x/.tmpAb12Cd.txt: Invalid data found when processing input\n", paths),
            "input: Invalid data found when processing input");
  EXPECT_EQ(child_error_line("Error opening output /tmp/x/.tmpZz99Yy.wav: No space left on device\n", paths),
            "Error opening output output: No space left on device");
}

// Tests the length bound. A flood of one million bytes on a single line is cut to exactly
// CHILD_ERROR_LINE_BYTES, ending in "...".
TEST(ChildErrorLine, BoundedAndNeverCutInsideAnEscape) {
  // One enormous line, as a flood of repeated messages without line ends gives.
  const std::string flood(1'000'000, 'e');
  const auto line = child_error_line(flood);
  EXPECT_EQ(line.size(), CHILD_ERROR_LINE_BYTES);
  EXPECT_TRUE(line.ends_with("..."));

  // When the lines do not fit together, the last one alone is kept.
  const std::string earlier(295, 'a');
  // The 295 a's plus " | the reason" would exceed the bound together, so the earlier line is
  // dropped rather than cut.
  EXPECT_EQ(child_error_line(earlier + "\nthe reason\n"), "the reason");

  for (std::size_t bound = 8; bound < 24; ++bound) {
    // Each \x01 byte becomes the four characters \x01, so the 40 bytes expand to 160 characters,
    // far over each bound tried.
    const auto cut = child_error_line(std::string(40, '\x01'), {}, bound);
    EXPECT_LE(cut.size(), bound);
    EXPECT_TRUE(cut.ends_with("...")) << cut;
    // After removing the "...", only whole escapes remain. For bound 10, 10 - 3 = 7 leaves room
    // for one 4-character escape, giving a 7-character result.
    EXPECT_EQ((cut.size() - 3) % 4, 0u) << cut;  // whole \xNN escapes only
  }
}

}  // namespace
}  // namespace orvella::audio
