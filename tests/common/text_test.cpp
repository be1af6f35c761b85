// The one case-insensitive comparison of the tree: header names, media
// types, URL schemes, option words and log levels are read with it.
#include "common/text.h"

#include <string_view>

#include <gtest/gtest.h>

namespace orvella::text {
namespace {

TEST(EqualsIgnoringCase, OnlyAsciiLettersFoldAndLengthsMustMatch) {
  const struct {
    std::string_view a;
    std::string_view b;
    bool equal;
  } cases[] = {
      {"Content-Disposition", "content-disposition", true},
      {"MULTIPART/FORM-DATA", "multipart/form-data", true},
      {"100-Continue", "100-continue", true},
      {"", "", true},
      {"yes", "yes ", false},    // lengths differ
      {"yes", "ye", false},
      {"[", "{", false},         // 0x5B and 0x7B are not a letter pair
      {"@", "`", false},         // nor are 0x40 and 0x60
      {"\xC3\x89", "\xC3\xA9", false},  // "É" and "é": bytes outside ASCII are compared as they are
      {"Trace", "trace", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equals_ignoring_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equals_ignoring_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(StartsWithIgnoringCase, PrefixOfAnyCase) {
  EXPECT_TRUE(starts_with_ignoring_case("Bearer abc", "bearer "));
  EXPECT_TRUE(starts_with_ignoring_case("DATA:audio/wav;base64,AA", "data:"));
  EXPECT_TRUE(starts_with_ignoring_case("data:", "data:"));
  EXPECT_TRUE(starts_with_ignoring_case("anything", ""));
  EXPECT_FALSE(starts_with_ignoring_case("data", "data:"));
  EXPECT_FALSE(starts_with_ignoring_case("Basic abc", "bearer "));
}

}  // namespace
}  // namespace orvella::text
