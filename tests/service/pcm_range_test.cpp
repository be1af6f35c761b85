// Stretches of a prepared recording read at their place in the file: the same
// samples the whole-file reader gives for that stretch, clipped at the end.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "src/engines/audio/pcm_range.h"
#include "src/engines/audio/wav.h"
#include "tests/common/wav_bytes.h"

namespace orvella::audio {
namespace {

using testing::Bytes;
using testing::ScratchDir;

// 16 kHz mono 16-bit samples 0, 1000, -2000, ... after a LIST chunk, as FFmpeg
// writes them, with a comment of `comment_bytes` in it.
Bytes recording(std::size_t samples, std::size_t comment_bytes = 0) {
  Bytes data;
  for (std::size_t i = 0; i < samples; ++i) {
    const auto value = static_cast<std::int16_t>((i % 2 ? -1 : 1) * static_cast<int>((i * 1000) % 32000));
    testing::put16(data, static_cast<std::uint16_t>(value));
  }
  Bytes list;
  testing::put_text(list, "INFOISFT");
  testing::put32(list, 14);
  testing::put_text(list, "Lavf59.27.100");
  list.push_back(0);
  if (comment_bytes > 0) {
    testing::put_text(list, "ICMT");
    testing::put32(list, static_cast<std::uint32_t>(comment_bytes));
    list.insert(list.end(), comment_bytes, 'c');
  }
  return testing::riff({testing::fmt_plain({}), testing::chunk("LIST", list), testing::chunk("data", data)});
}

TEST(PcmRange, ReadsWhatTheWholeFileReaderGivesForEachStretch) {
  ScratchDir dir;
  const auto path = dir / "prepared.wav";
  testing::write_file(path, recording(48000));
  const auto whole = read_wav_f32(path);
  ASSERT_TRUE(whole);
  auto range = PcmRange::open(path, 48000);
  ASSERT_TRUE(range) << range.error();

  struct Case {
    double offset, length;
    std::size_t first, count;  // expected, in samples
  };
  const Case cases[] = {
      {0.0, 3.0, 0, 48000},          // all of it
      {1.0, 0.5, 16000, 8000},       // inside
      {2.5, 10.0, 40000, 8000},      // clipped at the end
      {0.1 + 0.2, 0.7, 4800, 11200},  // sums that are not exact in binary round to the nearest sample
      {3.0, 1.0, 48000, 0},          // at the end: nothing
      {7.0, 1.0, 48000, 0},          // past it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    auto got = range->read_seconds(c.offset, c.length);
    ASSERT_TRUE(got) << got.error();
    const std::vector<float> expected(whole->begin() + static_cast<std::ptrdiff_t>(c.first),
                                      whole->begin() + static_cast<std::ptrdiff_t>(c.first + c.count));
    EXPECT_EQ(*got, expected);
  }
}

// An upload taken as it is may carry tags of any size ahead of its samples.
TEST(PcmRange, FindsTheSamplesPastTagsOfAnySize) {
  for (const std::size_t comment_bytes : {std::size_t{0}, std::size_t{70'000}, std::size_t{1'000'000}}) {
    SCOPED_TRACE(comment_bytes);
    ScratchDir dir;
    const auto path = dir / "tagged.wav";
    testing::write_file(path, recording(16000, comment_bytes));
    const auto whole = read_wav_f32(path);
    ASSERT_TRUE(whole);
    auto range = PcmRange::open(path, 16000);
    ASSERT_TRUE(range) << range.error();
    EXPECT_EQ(range->read(0, 16000).value(), *whole);
  }
}

TEST(PcmRange, NeverReadsBeyondWhatTheFileHolds) {
  ScratchDir dir;
  const auto path = dir / "prepared.wav";
  testing::write_file(path, recording(1000));
  auto range = PcmRange::open(path, 5000);  // a count larger than the file
  ASSERT_TRUE(range) << range.error();
  EXPECT_EQ(range->samples(), 1000u);
  EXPECT_EQ(range->read(900, 500)->size(), 100u);
}

TEST(PcmRange, RefusesAnythingButSixteenKilohertzMonoPcm16) {
  ScratchDir dir;
  const Bytes stereo = testing::riff({testing::fmt_plain(testing::Fmt{}.with_channels(2)),
                                      testing::chunk("data", testing::pcm16({1, 2, 3, 4}))});
  testing::write_file(dir / "stereo.wav", stereo);
  testing::write_file(dir / "text.wav", Bytes{'h', 'e', 'l', 'l', 'o'});
  EXPECT_FALSE(PcmRange::open(dir / "stereo.wav", 2));
  EXPECT_FALSE(PcmRange::open(dir / "text.wav", 2));
  EXPECT_FALSE(PcmRange::open(dir / "missing.wav", 2));
}

}  // namespace
}  // namespace orvella::audio
