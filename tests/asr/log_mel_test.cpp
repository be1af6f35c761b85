/*
 * Tests the log-mel front end in three ways. It checks the encoder's constants. It checks
 * hand-traced cases for frame count, down-mixing, padding and window placement. It also compares
 * against golden filter matrices and feature files, read through the shared test helpers, which
 * must match within small absolute tolerances.
 */
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "asr/audio.h"
#include "asr/model_tdt.h"
#include "asr_test_support.h"

namespace orvella::asr {
namespace {

constexpr FeatureSettings kSettings = tdt_feature_settings();
const std::filesystem::path kGolden = std::filesystem::path(ORVELLA_TEST_DATA) / "golden" / "log_mel";
// The tests expect this log energy in every bin of silent input, so a bin well above it has seen
// signal.
const float kLogOfGuard = std::log(5.9604644775390625e-8f);  // ln(2^-24)

TEST(LogMel, SettingsAreTheEncodersConstants) {
  EXPECT_EQ(kSettings.mel_bins, 128u);
  EXPECT_EQ(kSettings.hop_samples, 160u);
  EXPECT_EQ(kSettings.fft_size, 512u);
  EXPECT_EQ(kSettings.input_rate, 16000u);
  EXPECT_EQ(kSettings.window_samples, 400u);
  EXPECT_EQ(kSettings.pre_emphasis, 0.97f);
}

TEST(LogMel, FrameCountIsSamplesOverHopPlusOne) {
  // The row count is samples / 160 + 1: 16000 gives 101, 159 gives 0 + 1 = 1, and 320 gives 3.
  const struct {
    std::size_t samples;
    Eigen::Index frames;
  } cases[] = {{16000, 101}, {160, 2}, {159, 1}, {1, 1}, {320, 3}};
  for (const auto& c : cases) {
    auto features = compute_log_mel(std::vector<float>(c.samples, 0.1f), 16000, 1, kSettings);
    ASSERT_TRUE(features) << to_string(features.error());
    EXPECT_EQ(features->rows(), c.frames) << c.samples << " samples";
    EXPECT_EQ(features->cols(), 128);
  }
}

TEST(LogMel, DownMixAveragesGroupsAndDividesAShortLastGroupByTheChannelCount) {
  // With groups of two, (1, 3) gives 2 and (5, 7) gives 6, while the lone 9 is divided by 2, not
  // by 1, giving 4.5.
  EXPECT_EQ(down_mix({1, 3, 5, 7, 9}, 2), (std::vector<float>{2, 6, 4.5f}));
  EXPECT_EQ(down_mix({1, 2, 3, 4, 5, 6, 7}, 3), (std::vector<float>{2, 5, 7.0f / 3.0f}));
  EXPECT_EQ(down_mix({1, 2, 3}, 1), (std::vector<float>{1, 2, 3}));
  // A channel count of 0 leaves the samples as they are, just like 1.
  EXPECT_EQ(down_mix({1, 2, 3}, 0), (std::vector<float>{1, 2, 3}));
}

TEST(LogMel, StereoBufferGivesTheFeaturesOfItsDownMix) {
  // 6403 samples is an odd count, so the down mix ends in a short group and holds 3202 samples,
  // which gives 3202 / 160 + 1 = 21 rows.
  std::vector<float> stereo(2 * 3201 + 1);
  for (std::size_t i = 0; i < stereo.size(); ++i) stereo[i] = std::sin(0.01f * static_cast<float>(i * i % 977));
  auto mono = compute_log_mel(down_mix(stereo, 2), 16000, 1, kSettings);
  auto mixed = compute_log_mel(stereo, 16000, 2, kSettings);
  ASSERT_TRUE(mono && mixed);
  EXPECT_EQ(mixed->rows(), 3202 / 160 + 1);
  // A precision of 0 requires the two results to be exactly equal.
  EXPECT_TRUE(mixed->isApprox(*mono, 0.0f));
}

TEST(LogMel, OtherSampleRateIsRefused) {
  auto features = compute_log_mel(std::vector<float>(16000, 0.0f), 8000, 1, kSettings);
  ASSERT_FALSE(features);
  EXPECT_TRUE(features.error().is<AsrError::Audio>());
  EXPECT_EQ(to_string(features.error()),
            "Audio processing error: Audio sample rate 8000 doesn't match expected 16000. "
            "Please resample your audio first.");
}

TEST(LogMel, EmptyBufferIsAnAudioError) {
  // Empty input gets the same message whatever the channel count, 0 included.
  for (std::uint16_t channels : {0, 1, 2}) {
    auto features = compute_log_mel({}, 16000, channels, kSettings);
    ASSERT_FALSE(features);
    EXPECT_EQ(to_string(features.error()), "Audio processing error: No audio samples to compute features from");
  }
}

TEST(LogMel, SingleFrameNormalisesToZeros) {
  // 100 samples are fewer than one hop, so there is one frame, and normalising a single frame
  // leaves only zeros.
  auto features = compute_log_mel(std::vector<float>(100, 0.25f), 16000, 1, kSettings);
  ASSERT_TRUE(features);
  ASSERT_EQ(features->rows(), 1);
  EXPECT_TRUE(features->isZero(0.0f));
}

TEST(LogMel, SilenceHasTheGuardLogEnergyEverywhere) {
  auto energies = compute_log_mel_energies(std::vector<float>(4000, 0.0f), 16000, 1, kSettings);
  ASSERT_TRUE(energies);
  // This pins the guard constant itself, so the two checks below compare against a known number.
  EXPECT_NEAR(kLogOfGuard, -16.6355f, 1e-4f);
  EXPECT_NEAR(energies->maxCoeff(), kLogOfGuard, 1e-6f);
  EXPECT_NEAR(energies->minCoeff(), kLogOfGuard, 1e-6f);
  // ... and normalises to zeros (equal values, zero variance).
  auto features = compute_log_mel(std::vector<float>(4000, 0.0f), 16000, 1, kSettings);
  ASSERT_TRUE(features);
  EXPECT_TRUE(features->isZero(0.0f));
}

TEST(LogMel, WindowSitsAtTheStartOfTheFftFrame) {
  // An impulse at input sample 1000 is padded position 1256. Frame f reads the
  // window over padded [160 f, 160 f + 400): frames 6 (960) and 7 (1120) see
  // it. Frame 5's 512-sample buffer [800, 1312) holds it too, but in the last
  // 112 positions, which stay zero.
  std::vector<float> samples(3200, 0.0f);
  samples[1000] = 1.0f;
  auto energies = compute_log_mel_energies(samples, 16000, 1, kSettings);
  ASSERT_TRUE(energies);
  for (Eigen::Index f = 0; f < energies->rows(); ++f) {
    // A margin of one above the guard separates frames that saw the impulse from frames that saw
    // only silence.
    const bool sees_impulse = energies->row(f).maxCoeff() > kLogOfGuard + 1.0f;
    EXPECT_EQ(sees_impulse, f == 6 || f == 7) << "frame " << f;
  }
}

TEST(LogMel, FilterMatrixMatchesBothReferences) {
  const Eigen::MatrixXf filters = build_mel_filters(kSettings);
  ASSERT_EQ(filters.rows(), 128);
  ASSERT_EQ(filters.cols(), 257);
  // Each reference file must match the built matrix to within 1e-6 in every cell.
  for (const char* file : {"mel_filters.f32", "mel_filters_torchaudio.f32"}) {
    const std::vector<float> golden = test::read_f32(kGolden / file);
    ASSERT_EQ(golden.size(), 128u * 257u);
    // The files hold 128 rows of 257 values, stored row after row; 257 is the 512 / 2 + 1 FFT
    // bins.
    const Eigen::Map<const Eigen::Matrix<float, 128, 257, Eigen::RowMajor>> reference(golden.data());
    EXPECT_LE((filters - reference).cwiseAbs().maxCoeff(), 1e-6f) << file;
  }
  // 0 Hz has weight 0 in every filter, the first included.
  EXPECT_TRUE(filters.col(0).isZero(0.0f));
  EXPECT_GT(filters(0, 1), 0.0f);
}

class GoldenFeatures : public ::testing::TestWithParam<const char*> {};

TEST_P(GoldenFeatures, MatchTheDoublePrecisionReference) {
  const std::string name = GetParam();
  std::vector<float> samples = test::read_pcm16_as_float(kGolden / (name + ".pcm"));
  const std::vector<float> golden = test::read_f32(kGolden / (name + ".features.f32"));
  // Golden features are stored for samples / 160 + 1 frames of 128 bins each.
  const auto expected_frames = static_cast<Eigen::Index>(samples.size() / 160 + 1);
  ASSERT_EQ(golden.size(), static_cast<std::size_t>(expected_frames) * 128u);

  auto features = compute_log_mel(std::move(samples), 16000, 1, kSettings);
  ASSERT_TRUE(features) << to_string(features.error());
  ASSERT_EQ(features->rows(), expected_frames);
  const Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, 128, Eigen::RowMajor>> reference(golden.data(),
                                                                                             expected_frames, 128);
  Eigen::Index row = 0, col = 0;
  // maxCoeff with indices also reports where the worst difference sits, for the failure message.
  const float worst = (*features - reference).cwiseAbs().maxCoeff(&row, &col);
  // The worst difference is written into the test report even when the test passes.
  RecordProperty("max_abs_difference", std::to_string(worst));
  EXPECT_LE(worst, 1e-3f) << "frame " << row << ", bin " << col;
}

INSTANTIATE_TEST_SUITE_P(Clips, GoldenFeatures, ::testing::Values("speech", "noise"));

}  // namespace
}  // namespace orvella::asr
