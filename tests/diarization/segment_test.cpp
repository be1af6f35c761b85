#include "diarization/segment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace orvella::diarization {
namespace {

// The stand-in segmentation model calls a frame speech when the mean square
// of its 991 samples reaches 300^2; a window whose first sample is -32768
// makes its run fail.
const std::filesystem::path kModel = std::filesystem::path(ORVELLA_TEST_MODELS) / "segmentation-3.0.onnx";
const std::filesystem::path kExtraModels = std::filesystem::path(ORVELLA_TEST_DATA) / "diarization";
constexpr std::uint32_t kRate = 16000;
constexpr std::int16_t kLoud = 10000;
constexpr std::int16_t kFailureTrigger = -32768;
constexpr double kFrame = 270.0 / kRate;

struct Items {
  std::vector<SpeechSegment> segments;
  std::vector<std::string> errors;
  std::vector<char> order;  // 's' or 'e' per item, in sequence order
};

Items drain(SpeechSegmenter& segmenter) {
  Items items;
  for (int guard = 0; guard < 100000; ++guard) {
    SegmentationItem item = segmenter.next();
    if (std::holds_alternative<SegmentationEnd>(item)) {
      // The end is sticky.
      EXPECT_TRUE(std::holds_alternative<SegmentationEnd>(segmenter.next()));
      return items;
    }
    if (auto* segment = std::get_if<SpeechSegment>(&item)) {
      items.segments.push_back(std::move(*segment));
      items.order.push_back('s');
    } else {
      items.errors.push_back(std::get<SegmentationError>(item).message);
      items.order.push_back('e');
    }
  }
  ADD_FAILURE() << "the sequence never ended";
  return items;
}

Items segment(const std::vector<std::int16_t>& audio, const std::filesystem::path& model = kModel,
              std::size_t window_batch = 1) {
  auto segmenter = segment_speech(audio, kRate, model, DiarizationProvider::Cpu, {.window_batch = window_batch});
  EXPECT_TRUE(segmenter) << segmenter.error();
  if (!segmenter) return {};
  return drain(*segmenter);
}

void fill(std::vector<std::int16_t>& audio, std::size_t from, std::size_t to, std::int16_t value) {
  for (std::size_t i = from; i < to && i < audio.size(); ++i) audio[i] = (i % 2 == 0) ? value : -value;
}

std::size_t at(double seconds) { return static_cast<std::size_t>(std::llround(seconds * kRate)); }

TEST(ArgmaxClass, TiesAndNanGoToTheLaterIndex) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> scores;
    std::size_t expected;
  };
  const std::vector<Case> cases{
      {{0.9f}, 0},
      {{3, 2, 1}, 0},
      {{1, 2, 3}, 2},
      {{1, 5, 5, 2}, 2},
      {{0.5f, 0.5f, 0.5f}, 2},  // all equal: the last class, which means speech
      {{nan, 1, 0}, 1},
      {{1, nan, 0}, 2},
      {{2, 1, nan}, 2},
  };
  for (const Case& c : cases) {
    const auto index = argmax_class(c.scores);
    ASSERT_TRUE(index);
    EXPECT_EQ(*index, c.expected) << ::testing::PrintToString(c.scores);
  }
  const auto empty = argmax_class({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "sub_row should not be empty");
}

TEST(SegmentSpeech, ExactWindowLengthGetsASecondWindowOfZeros) {
  // All speech: the run can only close on a silent frame, and the first one
  // is frame 0 of the all-zero padding window at 160000 + 721.
  std::vector<std::int16_t> audio(160000);
  fill(audio, 0, audio.size(), kLoud);
  const Items items = segment(audio);
  ASSERT_TRUE(items.errors.empty());
  ASSERT_EQ(items.segments.size(), 1u);
  const SpeechSegment& s = items.segments[0];
  EXPECT_DOUBLE_EQ(s.start, 0.0450625);  // 721 / 16000, the earliest possible start
  EXPECT_DOUBLE_EQ(s.end, 160721.0 / kRate);
  // Samples from 721 up to the end index, which is clamped to the recording.
  EXPECT_EQ(s.samples.size(), audio.size() - 721);
  EXPECT_EQ(s.samples.back(), audio.back());
}

TEST(SegmentSpeech, SpeechToTheEndClosesAfterTheLastFrame) {
  // Two windows, the second with 159500 real samples: every frame of both is
  // speech, so the run spans the window boundary and is still open at the end.
  std::vector<std::int16_t> audio(319500);
  fill(audio, 0, audio.size(), kLoud);
  const Items items = segment(audio);
  ASSERT_TRUE(items.errors.empty());
  ASSERT_EQ(items.segments.size(), 1u);
  const SpeechSegment& s = items.segments[0];
  EXPECT_DOUBLE_EQ(s.start, 721.0 / kRate);
  // After frame 588 of the window at 160000: 160000 + 721 + 589 * 270.
  EXPECT_DOUBLE_EQ(s.end, 319751.0 / kRate);
  EXPECT_EQ(s.samples.size(), audio.size() - 721);
}

TEST(SegmentSpeech, StartIndexIsRecomputedFromTheTime) {
  // Loud from sample 8011: frame 27 (at 721 + 27 * 270 = 8011) is the first
  // to see it. 8011 / 16000 * 16000 is just below 8011, so the segment's
  // samples begin at 8010, the last silent sample.
  std::vector<std::int16_t> audio(32000);
  fill(audio, 8011, 16000, kLoud);
  const Items items = segment(audio);
  ASSERT_EQ(items.segments.size(), 1u);
  const SpeechSegment& s = items.segments[0];
  EXPECT_DOUBLE_EQ(s.start, 8011.0 / kRate);
  ASSERT_GE(s.samples.size(), 2u);
  EXPECT_EQ(s.samples[0], 0);
  EXPECT_EQ(s.samples[1], audio[8011]);
  EXPECT_EQ(s.samples.size(), static_cast<std::size_t>(s.end * kRate) - 8010);
}

TEST(SegmentSpeech, LateBurstIsReportedAtItsTrueTime) {
  // 610 s of silence with one second of speech from 600.5 s. Without
  // re-aligning frames to each window's start the 60 earlier windows would
  // pull it about 3.6 s early.
  std::vector<std::int16_t> long_audio(at(610.0));
  fill(long_audio, at(600.5), at(601.5), kLoud);
  const Items late = segment(long_audio);
  ASSERT_TRUE(late.errors.empty());
  ASSERT_EQ(late.segments.size(), 1u);
  EXPECT_NEAR(late.segments[0].start, 600.5, kFrame);
  EXPECT_GE(late.segments[0].end, 601.5);
  EXPECT_LE(late.segments[0].end, 601.5 + (991 + 270.0) / kRate);

  // The same burst half a second into a short recording, shifted by the
  // 60 windows, gives exactly the same times and samples.
  std::vector<std::int16_t> short_audio(at(10.0));
  fill(short_audio, at(0.5), at(1.5), kLoud);
  const Items early = segment(short_audio);
  ASSERT_EQ(early.segments.size(), 1u);
  EXPECT_NEAR(late.segments[0].start - 600.0, early.segments[0].start, 1e-9);
  EXPECT_NEAR(late.segments[0].end - 600.0, early.segments[0].end, 1e-9);
  EXPECT_EQ(late.segments[0].samples, early.segments[0].samples);
}

TEST(SegmentSpeech, FailedWindowGivesOneErrorAndLaterTimesStayTrue) {
  // Bursts in windows 0, 1 and 2; window 1 starts with the failure trigger.
  std::vector<std::int16_t> audio(at(25.0));
  fill(audio, at(2.0), at(3.0), kLoud);
  fill(audio, at(12.0), at(13.0), kLoud);
  fill(audio, at(22.0), at(23.0), kLoud);
  audio[at(10.0)] = kFailureTrigger;
  const Items items = segment(audio);
  ASSERT_EQ(items.order, (std::vector<char>{'s', 'e', 's'}));
  EXPECT_EQ(items.errors[0].rfind("Failed to run the session: ORT_", 0), 0u) << items.errors[0];
  EXPECT_NEAR(items.segments[0].start, 2.0, kFrame);
  EXPECT_NEAR(items.segments[1].start, 22.0, kFrame);
  EXPECT_NEAR(items.segments[1].end - 20.0, items.segments[0].end, 1e-9);
}

TEST(SegmentSpeech, RunOpenAcrossAFailedWindowContinues) {
  // Speech from 8 s to 21 s; window 1 (10-20 s) fails, so the run that began
  // in window 0 is closed by the first silent frame of window 2.
  std::vector<std::int16_t> audio(at(25.0));
  fill(audio, at(8.0), at(21.0), kLoud);
  audio[at(10.0)] = kFailureTrigger;
  const Items items = segment(audio);
  ASSERT_EQ(items.order, (std::vector<char>{'e', 's'}));
  EXPECT_NEAR(items.segments[0].start, 8.0, kFrame);
  EXPECT_NEAR(items.segments[0].end, 21.0, (991 + 270.0) / kRate);
  EXPECT_GE(items.segments[0].end, 21.0);
}

TEST(SegmentSpeech, EmptyRecordingEndsWithoutItems) {
  const Items items = segment({});
  EXPECT_TRUE(items.order.empty());
}

TEST(SegmentSpeech, SilenceHasNoSegments) {
  const Items items = segment(std::vector<std::int16_t>(at(12.0)));
  EXPECT_TRUE(items.order.empty());
}

TEST(SegmentSpeech, MalformedModelOutputsFailEveryWindow) {
  struct Case {
    const char* file;
    const char* message;
  };
  const std::vector<Case> cases{
      {"segmentation-no-classes.onnx", "sub_row should not be empty"},
      {"segmentation-two-outputs.onnx", "Output tensor error: Output tensor not found"},
      {"segmentation-int-output.onnx", "Tensor extraction error: Failed to extract tensor"},
  };
  std::vector<std::int16_t> audio(at(15.0));
  fill(audio, at(1.0), at(2.0), kLoud);
  for (const Case& c : cases) {
    const Items items = segment(audio, kExtraModels / c.file);
    EXPECT_TRUE(items.segments.empty()) << c.file;
    EXPECT_EQ(items.errors, (std::vector<std::string>{c.message, c.message})) << c.file;
  }
}

TEST(SegmentSpeech, OnlyOutputUnderAnotherNameHoldsTheScores) {
  // The same network as the standard model with its single output named "logits".
  std::vector<std::int16_t> audio(at(15.0));
  fill(audio, at(1.0), at(2.0), kLoud);
  fill(audio, at(11.0), at(12.5), kLoud);
  const Items expected = segment(audio);
  ASSERT_EQ(expected.segments.size(), 2u);
  const Items items = segment(audio, kExtraModels / "segmentation-logits.onnx");
  EXPECT_TRUE(items.errors.empty()) << ::testing::PrintToString(items.errors);
  ASSERT_EQ(items.segments.size(), expected.segments.size());
  for (std::size_t i = 0; i < items.segments.size(); ++i) {
    EXPECT_EQ(items.segments[i].start, expected.segments[i].start);
    EXPECT_EQ(items.segments[i].end, expected.segments[i].end);
    EXPECT_EQ(items.segments[i].samples, expected.segments[i].samples);
  }
}

// Windows run in batches give every segment, error and time that they give
// one at a time, a failed window among them included (its batch fails as a
// whole and is run again window by window).
TEST(SegmentSpeech, BatchesOfWindowsGiveTheSameItems) {
  struct Case {
    const char* name;
    double seconds;
    std::vector<std::pair<double, double>> speech;
    std::vector<double> failures;  // window starts that trigger a failure
  };
  const std::vector<Case> cases{
      {"bursts in every window", 95.0, {{2, 3}, {12, 13.5}, {25, 26}, {41, 42}, {57, 58}, {71, 79}, {93, 94}}, {}},
      {"speech across batch boundaries", 70.0, {{15, 45}, {59, 61}}, {}},
      {"a failed window inside a batch", 95.0, {{2, 3}, {12, 13}, {22, 23}, {38, 52}, {88, 89}}, {20.0, 40.0}},
      {"a whole number of windows", 80.0, {{5, 6}, {78, 80}}, {}},
      {"speech to the end", 33.0, {{31, 33}}, {}},
  };
  const auto batch_model = kExtraModels / "segmentation-batch.onnx";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int16_t> audio(at(c.seconds));
    for (const auto& [from, to] : c.speech) fill(audio, at(from), at(to), kLoud);
    for (const double start : c.failures) audio[at(start)] = kFailureTrigger;
    const Items expected = segment(audio);
    ASSERT_FALSE(expected.segments.empty());
    ASSERT_EQ(expected.errors.size(), c.failures.size());
    for (const std::size_t batch : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{8}}) {
      SCOPED_TRACE(batch);
      const Items items = segment(audio, batch_model, batch);
      EXPECT_EQ(items.order, expected.order);
      EXPECT_EQ(items.errors, expected.errors);
      ASSERT_EQ(items.segments.size(), expected.segments.size());
      for (std::size_t i = 0; i < items.segments.size(); ++i) {
        EXPECT_EQ(items.segments[i].start, expected.segments[i].start);
        EXPECT_EQ(items.segments[i].end, expected.segments[i].end);
        EXPECT_EQ(items.segments[i].samples, expected.segments[i].samples);
      }
    }
  }
}

TEST(SegmentSpeech, MissingModelFailsAtCreation) {
  const auto missing = std::filesystem::path(ORVELLA_TEST_DATA) / "no-such-model.onnx";
  const auto segmenter = segment_speech(std::vector<std::int16_t>(100), kRate, missing, DiarizationProvider::Cpu);
  ASSERT_FALSE(segmenter);
  EXPECT_EQ(segmenter.error(), "File at `" + missing.string() + "` does not exist");
}

TEST(SegmentSpeech, ZeroSampleRateIsRefused) {
  const auto segmenter = segment_speech(std::vector<std::int16_t>(100), 0, kModel, DiarizationProvider::Cpu);
  ASSERT_FALSE(segmenter);
  EXPECT_EQ(segmenter.error(), "Invalid sample rate: 0");
}

}  // namespace
}  // namespace orvella::diarization
