/*
 * Tests the transcriber's default chunk plan, how chunk-relative times are shifted and rounded,
 * how word texts are joined and grouped into segments, and the display and debug texts of engine
 * errors for the transcriber and the diarizer. Each test feeds fixed inputs and compares against
 * exact expected values.
 */
#include <gtest/gtest.h>

#include "src/engines/transcriber/chunking.h"
#include "src/engines/engine_error.h"
#include "src/engines/transcriber/segments.h"

namespace orvella::transcriber {
namespace {

// One row of the table below: a duration in seconds and the spans the default chunk length should
// give for it.
struct PlanCase {
  double duration;
  std::vector<ChunkSpan> expected;  // empty: read whole
};

TEST(PlanChunks, Table) {
  // With the default 240 s chunk, durations up to 240 give no plan; 480.5 gives two spans because
  // its 0.5 s tail is dropped, while 481 keeps a 1 s tail.
  const std::vector<PlanCase> cases = {
      {0.0, {}},
      {30.0, {}},
      {240.0, {}},
      {240.1, {{0.0, 240.0}}},
      {480.5, {{0.0, 240.0}, {240.0, 240.0}}},
      {600.0, {{0.0, 240.0}, {240.0, 240.0}, {480.0, 120.0}}},
      {481.0, {{0.0, 240.0}, {240.0, 240.0}, {480.0, 1.0}}},
  };
  for (const auto& c : cases) {
    auto plan = plan_chunks(c.duration);
    ASSERT_EQ(plan.size(), c.expected.size()) << c.duration;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      EXPECT_DOUBLE_EQ(plan[i].offset, c.expected[i].offset) << c.duration;
      EXPECT_NEAR(plan[i].length, c.expected[i].length, 1e-9) << c.duration;
    }
  }
}

TEST(ShiftTime, SinglePrecisionSumThenRounding) {
  // 1.234f plus 240 is summed in single precision, and the result is rounded to two decimals,
  // giving 241.23.
  EXPECT_DOUBLE_EQ(shift_time(1.234f, 240.0), 241.23);
  EXPECT_DOUBLE_EQ(shift_time(0.0f, 0.0), 0.0);
  EXPECT_DOUBLE_EQ(shift_time(0.08f, 480.0), 480.08);
  EXPECT_DOUBLE_EQ(shift_time(0.125f, 0.0), 0.13);  // half away from zero
}

TEST(JoinSegmentText, SpacingRule) {
  std::vector<std::string> items{"Hello", ",", "world", "'s", "!"};
  // Punctuation and items starting with an apostrophe attach to the previous word with no space;
  // an empty item adds nothing, "..." attaches as well, and "é" gets a space.
  EXPECT_EQ(join_segment_text(items), "Hello, world's!");
  std::vector<std::string> with_empty{"a", "", "b", "...", "é"};
  EXPECT_EQ(join_segment_text(with_empty), "a b... é");
}

TEST(GroupIntoSegments, SentenceEndsCloseSegments) {
  // A word ending in a period closes its segment; the last word's end of 1.004 comes back as 1.0,
  // and empty input gives no segments.
  std::vector<Word> items{{"I", 0.0, 0.2}, {"agree.", 0.2, 0.6}, {"Fine", 0.8, 1.004}};
  auto segments = group_into_segments(items);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].text, "I agree.");
  EXPECT_DOUBLE_EQ(segments[0].start, 0.0);
  EXPECT_DOUBLE_EQ(segments[0].end, 0.6);
  EXPECT_EQ(segments[0].words.size(), 2u);
  EXPECT_EQ(segments[1].text, "Fine");
  EXPECT_DOUBLE_EQ(segments[1].end, 1.0);
  EXPECT_TRUE(group_into_segments({}).empty());
}

TEST(EngineError, TranscriberDisplayAndDebugForms) {
  using Kind = EngineError::Kind;
  // The display form puts the kind's text before the detail, and the debug form quotes the detail
  // and escapes the quotes inside it.
  EngineError e{Engine::Transcriber, Kind::ModelLoadError, "Config error: vocab.txt not found in \"x\""};
  EXPECT_EQ(e.to_string(), "Failed to load model: Config error: vocab.txt not found in \"x\"");
  EXPECT_EQ(e.debug_string(), "ModelLoadError(\"Config error: vocab.txt not found in \\\"x\\\"\")");
  EXPECT_EQ((EngineError{Engine::Transcriber, Kind::FFmpegError, "x"}).to_string(), "FFmpeg error: x");
  // For the transcriber, the debug name of ProcessingError is TranscriptionError.
  EXPECT_EQ((EngineError{Engine::Transcriber, Kind::ProcessingError, "x"}).debug_string(),
            "TranscriptionError(\"x\")");
}

TEST(EngineError, DiarizerDisplayTexts) {
  using Kind = EngineError::Kind;
  // Display texts of diarizer kinds; in each one the detail follows the prefix unchanged.
  EXPECT_EQ((EngineError{Engine::Diarizer, Kind::ModelNotFound, "/m/segmentation-3.0.onnx"}).to_string(),
            "Model not found at path: /m/segmentation-3.0.onnx");
  EXPECT_EQ((EngineError{Engine::Diarizer, Kind::ProcessingError, "x"}).to_string(), "Diarization failed: x");
  EXPECT_EQ((EngineError{Engine::Diarizer, Kind::IoError, "x"}).to_string(), "IO error: x");
}

}  // namespace
}  // namespace orvella::transcriber
