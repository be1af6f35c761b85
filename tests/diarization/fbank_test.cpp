/*
 * Checks the log-mel filterbank against golden files. Each case reads 16-bit PCM and a float
 * matrix of expected rows, scales the samples as the embedder does, and compares
 * log_mel_filterbank directly. It then checks that fbank_features equals the golden rows with each
 * column's mean over all rows subtracted. Other tests pin the frame count for a sample count, the
 * messages for empty and too-short input, and the value silence takes.
 */
#include "diarization/fbank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orvella::diarization {
namespace {

const std::filesystem::path kGoldenDir = std::filesystem::path(ORVELLA_TEST_DATA) / "golden" / "fbank";

template <class T>
std::vector<T> read_binary(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  // Reads the whole file. A tail shorter than sizeof(T) is dropped, and an empty or unreadable
  // file gives an empty vector with the memcpy skipped.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<T> values(bytes.size() / sizeof(T));
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
  return values;
}

// The embedder's scaling of 16-bit samples.
std::vector<float> scaled(const std::vector<std::int16_t>& samples) {
  std::vector<float> out;
  out.reserve(samples.size());
  // Dividing by 32768 maps -32768 to exactly -1 and 32767 to just under 1.
  for (std::int16_t s : samples) out.push_back(static_cast<float>(s) / 32768.0f);
  return out;
}

struct GoldenCase {
  const char* name;
  std::size_t rows;
};

class FbankGolden : public ::testing::TestWithParam<GoldenCase> {};

// Values near the log floor come from tiny energies whose single-precision
// rounding differs between FFT implementations, hence the looser bound there.
TEST_P(FbankGolden, MatchesTorchaudioKaldiFbank) {
  const GoldenCase& c = GetParam();
  const auto samples = scaled(read_binary<std::int16_t>(kGoldenDir / (std::string(c.name) + ".pcm")));
  const auto golden = read_binary<float>(kGoldenDir / (std::string(c.name) + ".fbank"));
  // The golden file holds rows × FBANK_BINS floats in row-major order.
  ASSERT_EQ(golden.size(), c.rows * FBANK_BINS);

  const auto features = log_mel_filterbank(samples);
  ASSERT_TRUE(features) << to_string(features.error());
  ASSERT_EQ(features->rows, c.rows);
  ASSERT_EQ(features->cols, FBANK_BINS);

  float worst = 0.0f;
  float worst_above_floor = 0.0f;
  for (std::size_t i = 0; i < golden.size(); ++i) {
    const float diff = std::fabs(features->values[i] - golden[i]);
    worst = std::max(worst, diff);
    // log(FLT_EPSILON) is about -15.9, so values above -12 are held to the tighter bound.
    if (golden[i] > -12.0f) worst_above_floor = std::max(worst_above_floor, diff);
  }
  EXPECT_LE(worst_above_floor, 2e-4f);
  EXPECT_LE(worst, 2e-3f);
}

TEST_P(FbankGolden, FeaturesAreTheGoldenWithColumnMeansRemoved) {
  const GoldenCase& c = GetParam();
  const auto samples = scaled(read_binary<std::int16_t>(kGoldenDir / (std::string(c.name) + ".pcm")));
  const auto golden = read_binary<float>(kGoldenDir / (std::string(c.name) + ".fbank"));

  const auto features = fbank_features(samples);
  ASSERT_TRUE(features) << to_string(features.error());
  ASSERT_EQ(features->rows, c.rows);
  for (std::size_t col = 0; col < FBANK_BINS; ++col) {
    // The column mean is summed in double over the golden values to keep the reference itself free
    // of float accumulation error.
    double mean = 0.0;
    for (std::size_t r = 0; r < c.rows; ++r) mean += golden[r * FBANK_BINS + col];
    mean /= static_cast<double>(c.rows);
    for (std::size_t r = 0; r < c.rows; ++r) {
      ASSERT_NEAR(features->at(r, col), golden[r * FBANK_BINS + col] - mean, 2e-3)
          << "row " << r << " column " << col;
    }
  }
}

// Row counts follow from 400-sample frames with a hop of 160. For 16000 samples, 1 + (16000 − 400)
// / 160 = 98 after truncation, and 16001 adds no frame.
INSTANTIATE_TEST_SUITE_P(Cases, FbankGolden,
                         ::testing::Values(GoldenCase{"speech", 188}, GoldenCase{"noise", 48},
                                           GoldenCase{"tone", 48}, GoldenCase{"silence", 23},
                                           GoldenCase{"len400", 1}, GoldenCase{"len16000", 98},
                                           GoldenCase{"len16001", 98}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Fbank, InputShorterThanOneFrameHasNoFrames) {
  // Every length is below the 400 samples of one frame, so each gives no frames rather than a
  // padded one.
  for (std::size_t n : {1u, 270u, 399u}) {
    const std::vector<float> samples(n, 0.25f);
    const auto features = fbank_features(samples);
    ASSERT_FALSE(features) << n;
    EXPECT_EQ(to_string(features.error()), "The frames array is empty. No features to compute.");
  }
  // The golden generator records no frames for its 399-sample case either.
  EXPECT_TRUE(read_binary<float>(kGoldenDir / "len399.fbank").empty());
}

TEST(Fbank, EmptyInputIsRefused) {
  const auto features = fbank_features({});
  ASSERT_FALSE(features);
  EXPECT_EQ(to_string(features.error()), "The samples array is empty. No features to compute.");
}

TEST(Fbank, SingleFrameIsAllZerosAfterMeanRemoval) {
  const auto samples = scaled(read_binary<std::int16_t>(kGoldenDir / "len400.pcm"));
  const auto features = fbank_features(samples);
  ASSERT_TRUE(features);
  ASSERT_EQ(features->rows, 1u);
  // A single row is its own column mean, so the subtraction is exactly zero, not merely close.
  for (float v : features->values) EXPECT_EQ(v, 0.0f);
}

TEST(Fbank, FrameCountFollowsSnippedEdges) {
  // One frame needs 400 samples and each further frame 160 more: 559 still gives 1, and 560 gives
  // 2.
  EXPECT_EQ(fbank_frame_count(0), 0u);
  EXPECT_EQ(fbank_frame_count(399), 0u);
  EXPECT_EQ(fbank_frame_count(400), 1u);
  EXPECT_EQ(fbank_frame_count(559), 1u);
  EXPECT_EQ(fbank_frame_count(560), 2u);
  EXPECT_EQ(fbank_frame_count(16000), 98u);
}

TEST(Fbank, SilenceSitsAtTheLogFloor) {
  const std::vector<float> silence(1000, 0.0f);
  const auto features = log_mel_filterbank(silence);
  ASSERT_TRUE(features);
  // Every value equals log(FLT_EPSILON), the floor that zero energy reaches.
  for (float v : features->values) EXPECT_FLOAT_EQ(v, std::log(FLT_EPSILON));
}

}  // namespace
}  // namespace orvella::diarization
