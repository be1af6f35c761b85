/*
 * Each VocabCase writes its content to vocab.txt in a scratch directory and reads it with
 * TokenTable::read. The case then expects one of two outcomes. Either the read fails with a Config
 * error whose display text matches exactly, or it yields a table whose size is one past the
 * largest id, with the listed ids holding their text and every other id reading empty. Separate
 * tests cover lines that straddle the 8192-byte read buffer, a file that does not exist, and a
 * path that is a directory.
 */
#include "asr/vocab.h"

#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "asr_test_support.h"

namespace orvella::asr {
namespace {

using test::ScratchDir;

// One file content and its expected outcome; name also becomes the instance's test name through
// the suffix lambda at the end of INSTANTIATE_TEST_SUITE_P.
struct VocabCase {
  const char* name;
  std::string content;
  std::size_t size;                          // expected table size (when it reads)
  std::map<std::size_t, std::string> texts;  // expected texts; every other id below size is empty
  std::optional<std::string> error = std::nullopt;  // expected display text instead
};

class VocabRules : public ::testing::TestWithParam<VocabCase> {};

// A case with an error must fail with the Config kind. A case without one is checked on every id
// below size, so gaps in sparse ids are proved empty, not just the listed ones.
TEST_P(VocabRules, ReadsTheTableOrFails) {
  const VocabCase& c = GetParam();
  ScratchDir dir;
  test::write_file(dir / "vocab.txt", c.content);
  auto table = TokenTable::read(dir / "vocab.txt");
  if (c.error) {
    ASSERT_FALSE(table) << c.name;
    EXPECT_TRUE(table.error().is<AsrError::Config>());
    EXPECT_EQ(to_string(table.error()), *c.error);
    return;
  }
  // On an unexpected failure, the error's display text is streamed so the reason shows in the test
  // output.
  ASSERT_TRUE(table) << to_string(table.error());
  EXPECT_EQ(table->size(), c.size);
  for (std::size_t id = 0; id < c.size; ++id) {
    const auto it = c.texts.find(id);
    EXPECT_EQ(table->text(id), it == c.texts.end() ? "" : it->second) << "id " << id;
  }
  // The id one past the end reads as empty text instead of failing, so out-of-range lookups are
  // part of the contract.
  EXPECT_EQ(table->text(c.size), "");
}

// Shared prefix; each failing case appends the integer parser's own message, e.g. "cannot parse
// integer from empty string" for "x \n".
const std::string kInvalidId = "Config error: Invalid token ID in vocab: ";

// Size follows the largest id, not the line count: "a 2\nb 2\n" gives size 3 with only id 2 set,
// to "b". Only a full CR/LF is stripped, so "1\r" is a bad id while "a\r 1" keeps the CR in the
// text. Lines without exactly one space are skipped, as in the skipped_lines case.
INSTANTIATE_TEST_SUITE_P(
    Lines, VocabRules,
    ::testing::Values(
        VocabCase{"text_and_id", "\xE2\x96\x81the 3\n<blk> 8192\n", 8193, {{3, "\xE2\x96\x81the"}, {8192, "<blk>"}}},
        VocabCase{"crlf_line_end", "\xE2\x96\x81" "a 5\r\n", 6, {{5, "\xE2\x96\x81" "a"}}},
        VocabCase{"last_line_without_line_end", "a 0\nb 1", 2, {{0, "a"}, {1, "b"}}},
        VocabCase{"later_duplicate_wins", "a 2\nb 2\n", 3, {{2, "b"}}},
        VocabCase{"sparse_ids", "x 4\ny 1\n", 5, {{1, "y"}, {4, "x"}}},
        VocabCase{"plus_sign", "p +7\n", 8, {{7, "p"}}},
        VocabCase{"skipped_lines", "\nnospace\na b 7\nx  1\n  \nc 0\n", 1, {{0, "c"}}},
        VocabCase{"empty_text_is_a_token", " 2\n", 3, {}},
        VocabCase{"lone_carriage_return_is_text", "a\r 1\n", 2, {{1, "a\r"}}},
        VocabCase{"empty_file", "", 0, {}},
        VocabCase{"negative_id", "x -1\n", 0, {}, kInvalidId + "invalid digit found in string"},
        VocabCase{"empty_id", "x \n", 0, {}, kInvalidId + "cannot parse integer from empty string"},
        VocabCase{"bare_plus", "x +\n", 0, {}, kInvalidId + "invalid digit found in string"},
        VocabCase{"carriage_return_without_line_feed", "a 1\r", 0, {}, kInvalidId + "invalid digit found in string"},
        VocabCase{"id_too_large", "x 18446744073709551616\n", 0, {},
                  kInvalidId + "number too large to fit in target type"},
        // The table would need one entry more than a size can count.
        VocabCase{"largest_size_value", "x 18446744073709551615\n", 0, {},
                  kInvalidId + "number too large to fit in target type"},
        VocabCase{"bad_id_after_good_lines", "a 0\nb x1\n", 0, {}, kInvalidId + "invalid digit found in string"},
        VocabCase{"invalid_utf8", "a 0\n\xFF 1\n", 0, {},
                  "Config error: Failed to read vocab file: stream did not contain valid UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

// Lines "tN N\r\n" are appended until the content passes 8100 bytes, and id counts them.
TEST(Vocab, LinesCrossingReadBufferBoundariesReadWhole) {
  // The file is read 8192 bytes at a time: put a CR/LF pair right across the
  // first boundary, and a line longer than two buffers after it.
  std::string content;
  std::size_t id = 0;
  while (content.size() < 8100) {
    content += "t" + std::to_string(id) + " " + std::to_string(id) + "\r\n";
    ++id;
  }
  const std::string id_text = std::to_string(id);
  // The filler is sized so that content, filler, one space and the id text end at byte 8190,
  // putting '\r' at 8191 and '\n' at 8192, on each side of the first boundary.
  const std::string filler(8191 - content.size() - 1 - id_text.size(), 'z');
  content += filler + " " + id_text + "\r\n";
  ASSERT_EQ(content[8191], '\r');
  ASSERT_EQ(content[8192], '\n');
  // At 20000 bytes, this text spans more than two 8192-byte buffers; its id 99999 makes the table
  // 100000 entries long.
  const std::string long_text(20000, 'w');
  content += long_text + " 99999\n";

  ScratchDir dir;
  test::write_file(dir / "vocab.txt", content);
  auto table = TokenTable::read(dir / "vocab.txt");
  ASSERT_TRUE(table) << to_string(table.error());
  EXPECT_EQ(table->size(), 100000u);
  EXPECT_EQ(table->text(0), "t0");
  EXPECT_EQ(table->text(id - 1), "t" + std::to_string(id - 1));
  EXPECT_EQ(table->text(id), filler);
  EXPECT_EQ(table->text(99999), long_text);
}

// With no file, the open fails and the message carries the system's error text.
TEST(Vocab, MissingFileFailsToOpen) {
  ScratchDir dir;
  auto table = TokenTable::read(dir / "vocab.txt");
  ASSERT_FALSE(table);
  EXPECT_EQ(to_string(table.error()), "Config error: Failed to open vocab file: No such file or directory");
}

// A directory opens but cannot be read, so the failure is reported as a read error, not an open
// error.
TEST(Vocab, DirectoryFailsToRead) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "vocab.txt");
  auto table = TokenTable::read(dir / "vocab.txt");
  ASSERT_FALSE(table);
  EXPECT_EQ(to_string(table.error()), "Config error: Failed to read vocab file: Is a directory");
}

}  // namespace
}  // namespace orvella::asr
