/*
 * Tests WavReader on hand-built images. Every header fault must give its exact message, and paths
 * that cannot be opened give the system's error text. Decoding is checked through both the float
 * and the 16-bit integer paths across bit depths, float data, extensible headers, skipped chunks
 * and truncated data. The cases sit in tables that the tests loop over, and each case's name is
 * streamed on failure to identify it.
 */
#include "common/wav_reader.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tests/common/wav_bytes.h"

namespace orvella::wav {
namespace {

using namespace orvella::testing;

// Returns "(parsed)" when parsing succeeds, so a wrongly accepted file fails the comparison with a
// readable value.
std::string parse_error(const Bytes& bytes) {
  auto reader = WavReader::parse(bytes);
  return reader ? "(parsed)" : reader.error().message();
}

// Truncates a copy. The RIFF size field still claims the full length, so the reader runs out of
// input.
Bytes cut(Bytes b, std::size_t size) {
  b.resize(size);
  return b;
}

struct ErrorCase {
  const char* name;
  Bytes bytes;
  std::string message;
};

// Messages are compared word for word, so any rewording in the reader means updating these
// strings.
const std::string ILL = "Ill-formed WAVE file: ";
const std::string EOF_TEXT = "Failed to read enough bytes.";
const std::string UNSUPPORTED = "The wave format of the file is not supported.";

std::vector<ErrorCase> error_cases() {
  // The shared data chunk holds two 16-bit samples, 4 bytes of payload.
  const Bytes data = chunk("data", pcm16({1, 2}));
  // The 16 common bytes plus two 16-bit fields make a 20-byte fmt chunk under a plain PCM tag.
  Bytes extra_pcm = Fmt{}.common();
  put16(extra_pcm, 2);
  put16(extra_pcm, 0);
  // Cut to 14 bytes, shorter than the 16 common bytes every fmt chunk needs.
  Bytes short_fmt = Fmt{}.common();
  short_fmt.resize(14);
  // Starts with the characters 'I', 'D', '3' instead of "RIFF".
  Bytes mp3 = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0, 0xFF, 0xFB};
  // An extensible header whose sub-format GUID is not built from a format tag.
  Bytes odd_guid = riff({fmt_extensible({}, 16), data});
  // The offset is 12 bytes of RIFF header, 8 of chunk header, then 24 into the fmt payload, where
  // the sub-format tag starts. The extra 4 lands two bytes into the fixed tail, so the tag still
  // reads PCM and only the rest of the sub-format is wrong.
  odd_guid[12 + 8 + 24 + 4] ^= 0xFF;
  // Cut points are traced from the layout. 12 + 24 + 6 stops after the fmt chunk, 6 bytes into the
  // data chunk's 8-byte header. 12 + 8 + 10 stops 10 bytes into the 16-byte fmt payload. A file
  // without a data chunk reports running out of bytes rather than a missing chunk. The
  // zero-channel and zero-bit cases set the block align explicitly, because the default would
  // compute 0. Three bytes of data are not a multiple of the 2-byte sample.
  return {
      {"empty file", {}, EOF_TEXT},
      {"mp3", mp3, ILL + "no RIFF tag found"},
      {"big-endian RIFX", riff({fmt_plain({}), data}, "RIFX"), ILL + "no RIFF tag found"},
      {"not WAVE", riff({fmt_plain({}), data}, "RIFF", "AVI "), ILL + "no WAVE tag found"},
      {"ends after WAVE", riff({}), EOF_TEXT},
      {"ends inside a chunk header", cut(riff({fmt_plain({}), data}), 12 + 24 + 6), EOF_TEXT},
      {"ends inside fmt", cut(riff({fmt_plain({}), data}), 12 + 8 + 10), EOF_TEXT},
      {"no data chunk", riff({fmt_plain({})}), EOF_TEXT},
      {"data before fmt", riff({data, fmt_plain({})}), ILL + "missing fmt chunk"},
      {"fmt too short", riff({chunk("fmt ", short_fmt), data}), ILL + "invalid fmt chunk size"},
      {"zero channels", riff({fmt_plain(Fmt().with_channels(0).with_block_align(2)), data}), ILL + "file contains zero channels"},
      {"PCM fmt of 20 bytes", riff({chunk("fmt ", extra_pcm), data}), ILL + "unexpected fmt chunk size"},
      {"extensible fmt of 18 bytes", riff({fmt_extended(Fmt().with_tag(TAG_EXTENSIBLE), 22), data}),
       ILL + "unexpected fmt chunk size"},
      {"extended header extra size 2", riff({fmt_extended({}, 2), data}), ILL + "unexpected WAVEFORMATEX size"},
      {"extensible extra size 0", riff({fmt_extensible({}, 16, TAG_PCM, 0), data}),
       ILL + "unexpected WAVEFORMATEXTENSIBLE size"},
      {"bits 0", riff({fmt_plain(Fmt().with_bits(0).with_block_align(2)), data}), ILL + "bits per sample is 0"},
      {"valid bits 0", riff({fmt_extensible({}, 0), data}), ILL + "bits per sample is 0"},
      {"bits 12", riff({fmt_plain(Fmt().with_bits(12)), data}), ILL + "bits per sample is not a multiple of 8"},
      {"valid above container", riff({fmt_extensible({}, 24), data}), ILL + "sample bits exceeds size of sample"},
      {"extended header with 24 bits", riff({fmt_extended(Fmt().with_bits(24)), data}),
       ILL + "bits per sample is not 8 or 16"},
      {"64-bit float", riff({fmt_plain(Fmt().with_tag(TAG_FLOAT).with_bits(64)), data}), ILL + "bits per sample is not 32"},
      {"16-bit float", riff({fmt_extended(Fmt().with_tag(TAG_FLOAT).with_bits(16)), data}), ILL + "bits per sample is not 32"},
      {"extensible float of 24 valid bits", riff({fmt_extensible(Fmt().with_bits(32), 24, TAG_FLOAT), data}),
       ILL + "bits per sample is not 32"},
      {"block align off", riff({fmt_plain(Fmt().with_block_align(3)), data}), ILL + "inconsistent fmt chunk"},
      {"data length of a streamed file", riff({fmt_plain(Fmt().with_bits(8)), chunk("data", {1, 2}, 0xFFFFFFFFu)}),
       ILL + "invalid data chunk length"},
      {"odd data length", riff({fmt_plain({}), chunk("data", {1, 2, 3})}),
       ILL + "data chunk length is not a multiple of sample size"},
      {"MP3 in WAV", riff({fmt_plain(Fmt().with_tag(0x55)), data}), UNSUPPORTED},
      {"A-law", riff({fmt_plain(Fmt().with_tag(6).with_bits(8)), data}), UNSUPPORTED},
      {"40-bit integers", riff({fmt_plain(Fmt().with_bits(40)), data}), UNSUPPORTED},
      {"unknown sub-format tag", riff({fmt_extensible({}, 16, 0x55), data}), UNSUPPORTED},
      {"unknown sub-format GUID", odd_guid, UNSUPPORTED},
  };
}

// Every case is checked by its parse message alone.
TEST(WavReaderErrors, EachHeaderFaultGivesItsMessage) {
  for (const auto& c : error_cases()) {
    EXPECT_EQ(parse_error(c.bytes), c.message) << c.name;
  }
}

// The error kind is Io, and the message is the system's text for the failing open.
TEST(WavReaderErrors, MissingFileGivesTheSystemMessage) {
  auto reader = WavReader::open("/nonexistent/orvella/x.wav");
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().kind, WavErrorKind::Io);
  EXPECT_EQ(reader.error().message(), "No such file or directory");
  // Opening a directory is rejected, not read as an empty file.
  auto dir = WavReader::open("/");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "Is a directory");
}

struct DecodeCase {
  const char* name;
  Bytes bytes;
  std::vector<float> floats;
  std::vector<std::int16_t> ints;  // empty: decode_i16 fails
  // decode_i16 is expected to fail exactly when int_error is non-empty. The "no samples" case
  // expects success with no samples.
  std::string int_error = {};
};

std::vector<DecodeCase> decode_cases() {
  // The integer path rejects samples wider than 16 bits and any float data.
  const std::string too_wide = "The sample has more bits than the destination type.";
  const std::string mismatch = "The sample format differs from the destination format.";
  // Values are worked from the scaling. 16384 / 32768 = 0.5. For 8-bit unsigned, 255 is offset to
  // 127, giving 127 / 128 = 0.9921875 and int 127. With 12 valid bits in 16, 0x4000 shifts down to
  // 1024 and 0x10 to 1, scaled by 2048. With 24 valid bits in 32, 0x100 shifts to 1, giving 1 /
  // 8388608. INT32_MAX rounds to 1.0f as a float. The 3-byte LIST chunk is followed by its pad
  // byte. With two fmt chunks, one 16-bit sample decodes to 0.5, which shows the first fmt is the
  // one used.
  return {
      {"16-bit", wav16({16384, -32768, 32767, 0}), {0.5f, -1.0f, 32767.0f / 32768.0f, 0.0f}, {16384, -32768, 32767, 0}},
      {"8-bit unsigned", riff({fmt_plain(Fmt().with_bits(8)), chunk("data", {0, 128, 255}, {})}),
       {-1.0f, 0.0f, 0.9921875f}, {-128, 0, 127}},
      {"16-bit extended header", riff({fmt_extended({}), chunk("data", pcm16({16384, -32768}))}),
       {0.5f, -1.0f}, {16384, -32768}},
      {"24-bit", riff({fmt_plain(Fmt().with_bits(24)), chunk("data", pcm24({4194304, -8388608, 8388607}))}),
       {0.5f, -1.0f, 8388607.0f / 8388608.0f}, {}, too_wide},
      {"24-bit extensible", riff({fmt_extensible(Fmt().with_bits(24), 24), chunk("data", pcm24({4194304, -8388608}))}),
       {0.5f, -1.0f}, {}, too_wide},
      // Valid bits sit at the top of the container.
      {"24 valid bits in 32", riff({fmt_extensible(Fmt().with_bits(32), 24), chunk("data", pcm32({0x40000000, INT32_MIN, 0x100}))}),
       {0.5f, -1.0f, 1.0f / 8388608.0f}, {}, too_wide},
      {"12 valid bits in 16", riff({fmt_extensible({}, 12), chunk("data", pcm16({0x4000, -32768, 0x10}))}),
       {0.5f, -1.0f, 1.0f / 2048.0f}, {1024, -2048, 1}},
      {"32-bit", riff({fmt_plain(Fmt().with_bits(32)), chunk("data", pcm32({1073741824, INT32_MIN, INT32_MAX}))}),
       {0.5f, -1.0f, 1.0f}, {}, too_wide},
      {"32-bit float", riff({fmt_plain(Fmt().with_tag(TAG_FLOAT).with_bits(32)), chunk("data", f32({0.25f, -3.5f, 1e-8f}))}),
       {0.25f, -3.5f, 1e-8f}, {}, mismatch},
      {"float extensible", riff({fmt_extensible(Fmt().with_bits(32), 32, TAG_FLOAT), chunk("data", f32({2.0f}))}),
       {2.0f}, {}, mismatch},
      {"stereo stays interleaved", riff({fmt_plain(Fmt().with_channels(2)), chunk("data", pcm16({1, 2, 3, 4}))}),
       {1 / 32768.0f, 2 / 32768.0f, 3 / 32768.0f, 4 / 32768.0f}, {1, 2, 3, 4}},
      {"other chunks skipped with their pad byte",
       riff({chunk("LIST", {1, 2, 3}), Bytes{0}, fmt_plain({}), chunk("fact", {0, 0, 0, 0}), chunk("data", pcm16({-16384}))}),
       {-0.5f}, {-16384}},
      {"data chunk first of two fmt", riff({fmt_plain({}), fmt_plain(Fmt().with_bits(8)), chunk("data", pcm16({16384}))}),
       {0.5f}, {16384}},
      {"no samples", wav16({}), {}, {}},
  };
}

// Both decoders run one after the other on the same parsed reader.
TEST(WavReaderDecode, FloatAndIntegerPaths) {
  for (const auto& c : decode_cases()) {
    auto reader = WavReader::parse(c.bytes);
    ASSERT_TRUE(reader) << c.name << ": " << reader.error().message();
    EXPECT_EQ(reader->decode_f32(), c.floats) << c.name;
    auto ints = reader->decode_i16();
    if (c.int_error.empty()) {
      ASSERT_TRUE(ints) << c.name << ": " << ints.error().message();
      EXPECT_EQ(*ints, c.ints) << c.name;
    } else {
      ASSERT_FALSE(ints) << c.name;
      EXPECT_EQ(ints.error().message(), c.int_error) << c.name;
    }
  }
}

// bits_per_sample reports the 24 valid bits, while container_bytes reflects the 32-bit container.
TEST(WavReaderDecode, HeaderFields) {
  auto reader = WavReader::parse(riff({fmt_extensible(Fmt().with_channels(2).with_rate(44100).with_bits(32), 24),
                                       chunk("data", pcm32({1, 2}))}));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->layout().channels, 2);
  EXPECT_EQ(reader->layout().sample_rate, 44100u);
  EXPECT_EQ(reader->layout().bits_per_sample, 24);
  EXPECT_EQ(reader->layout().container_bytes, 4);
  EXPECT_EQ(reader->layout().sample_format, SampleFormat::Int);
}

// NaN never compares equal to itself, so it is checked with isnan. Float samples are not clamped,
// so 7.0 stays 7.0.
TEST(WavReaderDecode, FloatSamplesAreKeptAsStored) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto reader = WavReader::parse(riff({fmt_plain(Fmt().with_tag(TAG_FLOAT).with_bits(32)), chunk("data", f32({nan, 7.0f}))}));
  ASSERT_TRUE(reader);
  auto samples = reader->decode_f32();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_TRUE(std::isnan(samples[0]));
  EXPECT_EQ(samples[1], 7.0f);
}

TEST(WavReaderDecode, CutShortData) {
  // Four samples declared, two and a half present.
  Bytes bytes = riff({fmt_plain({}), chunk("data", pcm16({16384, -16384, 1, 2}))});
  // Four samples are 8 bytes; removing 3 leaves two whole samples and one stray byte. The float
  // path returns the 2 complete samples, while the integer path fails because fewer than the 4
  // declared samples are present.
  bytes.resize(bytes.size() - 3);
  auto reader = WavReader::parse(bytes);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->declared_samples(), 4u);
  EXPECT_EQ(reader->complete_samples(), 2u);
  EXPECT_EQ(reader->decode_f32(), (std::vector<float>{0.5f, -0.5f}));
  auto ints = reader->decode_i16();
  ASSERT_FALSE(ints);
  EXPECT_EQ(ints.error().message(), "Failed to read enough bytes.");

  // Cut exactly at a sample boundary: the missing samples still fail the integer path.
  bytes.resize(bytes.size() - 1);
  // Now 4 bytes remain, exactly two samples. The float path still yields 2, and the integer path
  // still fails against the 4 declared.
  auto at_boundary = WavReader::parse(bytes);
  ASSERT_TRUE(at_boundary);
  EXPECT_EQ(at_boundary->decode_f32().size(), 2u);
  EXPECT_FALSE(at_boundary->decode_i16());
}

// The LIST chunk after data counts in the RIFF size but has no effect on the samples.
TEST(WavReaderDecode, TrailingChunksAfterDataAreIgnored) {
  Bytes bytes = riff({fmt_plain({}), chunk("data", pcm16({16384})), chunk("LIST", {9, 9, 9, 9})});
  auto reader = WavReader::parse(bytes);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->decode_f32(), std::vector<float>{0.5f});
}

TEST(WavReaderDecode, OpensFilesFromDisk) {
  ScratchDir dir;
  // A file written to disk and then opened decodes the same as parsing the bytes directly.
  write_file(dir / "a.wav", wav16({16384, -32768}));
  auto reader = WavReader::open(dir / "a.wav");
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->decode_f32(), (std::vector<float>{0.5f, -1.0f}));
}

}  // namespace
}  // namespace orvella::wav
