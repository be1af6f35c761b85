// The two sample paths over files on disk: float samples for the recognizer,
// 16-bit samples and the rate for the diarizer.
#include <gtest/gtest.h>

#include "diarization/wav.h"
#include "src/engines/audio/direct_wav.h"
#include "src/engines/audio/wav.h"
#include "tests/common/wav_bytes.h"

namespace orvella {
namespace {

using namespace orvella::testing;

TEST(WavPaths, SixteenBitSamplesOnBothPaths) {
  ScratchDir dir;
  // Both readers open the same file, so each expectation pins how one path maps the same bytes.
  // The float path divides by 32768, turning 16384 into 0.5 and -32768 into -1.0. The 16-bit path
  // returns the stored values and the header's rate.
  write_file(dir / "a.wav", riff({fmt_plain(Fmt().with_rate(22050)), chunk("data", pcm16({16384, -32768}))}));
  auto floats = audio::read_wav_f32(dir / "a.wav");
  ASSERT_TRUE(floats) << floats.error();
  EXPECT_EQ(*floats, (std::vector<float>{0.5f, -1.0f}));
  auto ints = diarization::read_wav_i16((dir / "a.wav").string());
  ASSERT_TRUE(ints) << ints.error();
  EXPECT_EQ(ints->samples, (std::vector<std::int16_t>{16384, -32768}));
  EXPECT_EQ(ints->sample_rate, 22050u);
}

TEST(WavPaths, EightBitSamples) {
  ScratchDir dir;
  // Eight-bit WAV samples are unsigned and centred on 128. The float path maps 0, 128 and 255 to
  // -128/128, 0 and 127/128 = 0.9921875. The 16-bit path gives the same offsets unscaled: -128, 0
  // and 127.
  write_file(dir / "a.wav", riff({fmt_plain(Fmt().with_bits(8)), chunk("data", {0, 128, 255})}));
  EXPECT_EQ(*audio::read_wav_f32(dir / "a.wav"), (std::vector<float>{-1.0f, 0.0f, 0.9921875f}));
  EXPECT_EQ(diarization::read_wav_i16((dir / "a.wav").string())->samples, (std::vector<std::int16_t>{-128, 0, 127}));
}

TEST(WavPaths, WideAndFloatSamplesOnlyOnTheFloatPath) {
  ScratchDir dir;
  // 4194304 is 2^22, half of the 24-bit full scale of 2^23, so the float path reads it as 0.5.
  write_file(dir / "24.wav", riff({fmt_plain(Fmt().with_bits(24)), chunk("data", pcm24({4194304}))}));
  write_file(dir / "f.wav", riff({fmt_plain(Fmt().with_tag(TAG_FLOAT).with_bits(32)), chunk("data", f32({0.75f}))}));
  EXPECT_EQ(*audio::read_wav_f32(dir / "24.wav"), std::vector<float>{0.5f});
  EXPECT_EQ(*audio::read_wav_f32(dir / "f.wav"), std::vector<float>{0.75f});
  // The 16-bit path converts neither wider integers nor float samples, and it reports which rule
  // failed.
  EXPECT_EQ(diarization::read_wav_i16((dir / "24.wav").string()).error(),
            "The sample has more bits than the destination type.");
  EXPECT_EQ(diarization::read_wav_i16((dir / "f.wav").string()).error(),
            "The sample format differs from the destination format.");
}

TEST(WavPaths, CutShortData) {
  ScratchDir dir;
  Bytes bytes = wav16({100, 200, 300});
  // Three 16-bit samples make 6 data bytes; dropping the last 3 leaves the first sample whole and
  // half of the second.
  bytes.resize(bytes.size() - 3);
  write_file(dir / "cut.wav", bytes);
  // The float path keeps the whole samples it got (100/32768), while the 16-bit path fails the
  // whole read.
  EXPECT_EQ(*audio::read_wav_f32(dir / "cut.wav"), (std::vector<float>{100 / 32768.0f}));
  EXPECT_EQ(diarization::read_wav_i16((dir / "cut.wav").string()).error(), "Failed to read enough bytes.");
}

TEST(WavPaths, EmptyAndUnreadableFiles) {
  ScratchDir dir;
  // An empty data chunk is a valid file with no samples on both paths, not an error.
  write_file(dir / "empty.wav", wav16({}));
  EXPECT_TRUE(audio::read_wav_f32(dir / "empty.wav")->empty());
  EXPECT_TRUE(diarization::read_wav_i16((dir / "empty.wav").string())->samples.empty());

  // These bytes open with an ID3 tag instead of RIFF, and both paths reject them with the same
  // message.
  write_file(dir / "talk.mp3", {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(audio::read_wav_f32(dir / "talk.mp3").error(), "Ill-formed WAVE file: no RIFF tag found");
  EXPECT_EQ(diarization::read_wav_i16((dir / "talk.mp3").string()).error(), "Ill-formed WAVE file: no RIFF tag found");

  EXPECT_EQ(audio::read_wav_f32(dir / "absent.wav").error(), "No such file or directory");
  EXPECT_EQ(diarization::read_wav_i16((dir / "absent.wav").string()).error(), "No such file or directory");
}

// The files taken as they are, however much lies ahead of their samples.
TEST(DirectWav, FindsTheDataChunkBehindTagsOfAnySize) {
  ScratchDir dir;
  const Bytes tags(200'000, 'x');  // more than any fixed look-ahead
  Bytes odd(70'001, 'y');  // an odd length is followed by a pad byte
  // The zero after the 70,001 odd bytes is the pad byte; the case below expects the data chunk to
  // be found behind it.
  odd.push_back(0);
  struct Case {
    const char* name;
    Bytes bytes;
    // nullopt means direct_wav_samples declines the file: data ahead of fmt, no data chunk, a rate
    // of 22050, or bytes that are not RIFF.
    std::optional<std::uint64_t> samples;
  } cases[] = {
      {"plain", riff({fmt_plain({}), chunk("data", pcm16({1, 2, 3}))}), 3},
      {"large tags before fmt", riff({chunk("LIST", tags), fmt_plain({}), chunk("data", pcm16({1, 2}))}), 2},
      {"large tags between fmt and data", riff({fmt_plain({}), chunk("LIST", tags), chunk("data", pcm16({1}))}), 1},
      {"odd-sized chunk", riff({fmt_plain({}), chunk("ID3 ", odd, 70'001), chunk("data", pcm16({1, 2, 3, 4}))}), 4},
      {"data before fmt", riff({chunk("data", pcm16({1})), fmt_plain({})}), std::nullopt},
      {"no data chunk", riff({fmt_plain({}), chunk("LIST", tags)}), std::nullopt},
      {"other rate", riff({fmt_plain(Fmt().with_rate(22050)), chunk("data", pcm16({1}))}), std::nullopt},
      {"not RIFF", Bytes{'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(dir / "a.wav", c.bytes);
    EXPECT_EQ(audio::direct_wav_samples(dir / "a.wav"), c.samples) << c.name;
  }
  // A data chunk claiming more than the file holds is not taken as it is.
  auto claimed = riff({fmt_plain({}), chunk("LIST", tags), chunk("data", pcm16({1, 2}))});
  // Cutting two bytes leaves only one of the two samples the data chunk declares.
  claimed.resize(claimed.size() - 2);
  write_file(dir / "a.wav", claimed);
  EXPECT_EQ(audio::direct_wav_samples(dir / "a.wav"), std::nullopt);
}

}  // namespace
}  // namespace orvella
