// The chunk plan with other chunk lengths and with cuts at silence, and the
// search for the quietest 100 ms.

#include <gtest/gtest.h>

#include <vector>

#include "src/engines/transcriber/chunking.h"

namespace orvella::transcriber {
namespace {

void expect_spans(const std::vector<ChunkSpan>& plan, const std::vector<ChunkSpan>& expected) {
  ASSERT_EQ(plan.size(), expected.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    EXPECT_NEAR(plan[i].offset, expected[i].offset, 1e-9) << i;
    EXPECT_NEAR(plan[i].length, expected[i].length, 1e-9) << i;
  }
}

TEST(PlanChunks, OtherChunkLengths) {
  struct Case {
    double duration;
    double chunk_seconds;
    std::vector<ChunkSpan> expected;
  };
  std::vector<ChunkSpan> ten_minutes_by_60;
  for (int k = 0; k < 10; ++k) ten_minutes_by_60.push_back({60.0 * k, 60.0});
  const Case cases[] = {
      {600.0, 60.0, ten_minutes_by_60},
      {60.0, 60.0, {}},
      {125.5, 60.0, {{0.0, 60.0}, {60.0, 60.0}, {120.0, 5.5}}},
      {120.4, 60.0, {{0.0, 60.0}, {60.0, 60.0}}},
      {600.0, 1000.0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.duration) + " by " + std::to_string(c.chunk_seconds));
    expect_spans(plan_chunks(c.duration, c.chunk_seconds), c.expected);
  }
}

TEST(PlanChunksAtSilence, EachChunkStartsAtThePreviousCut) {
  std::vector<SearchRange> asked;
  // Cuts 3 s before the end of each searched range.
  auto find_cut = [&](const SearchRange& range) -> Result<double, EngineError> {
    asked.push_back(range);
    return range.to - 3.0;
  };
  auto plan = plan_chunks_at_silence(200.0, 60.0, find_cut);
  ASSERT_TRUE(plan);
  expect_spans(*plan, {{0.0, 57.0}, {57.0, 57.0}, {114.0, 57.0}, {171.0, 29.0}});
  // The last fifth of a full-length chunk from the previous cut; the last
  // chunk, which fits, is not searched.
  ASSERT_EQ(asked.size(), 3u);
  const double expected[][2] = {{48.0, 60.0}, {105.0, 117.0}, {162.0, 174.0}};
  for (std::size_t i = 0; i < asked.size(); ++i) {
    EXPECT_DOUBLE_EQ(asked[i].from, expected[i][0]) << i;
    EXPECT_DOUBLE_EQ(asked[i].to, expected[i][1]) << i;
  }
}

TEST(PlanChunksAtSilence, ShortRecordingsAndCutsOutsideTheRange) {
  auto never = [](const SearchRange&) -> Result<double, EngineError> {
    ADD_FAILURE() << "searched";
    return 0.0;
  };
  auto whole = plan_chunks_at_silence(240.0, 240.0, never);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->empty());

  // A finder answering outside its range is held to it: chunks never exceed
  // the chunk length, and each has a length.
  auto too_late = [](const SearchRange& range) -> Result<double, EngineError> { return range.to + 50.0; };
  auto late = plan_chunks_at_silence(130.0, 60.0, too_late);
  ASSERT_TRUE(late);
  expect_spans(*late, {{0.0, 60.0}, {60.0, 60.0}, {120.0, 10.0}});
  auto too_early = [](const SearchRange&) -> Result<double, EngineError> { return -1.0; };
  auto early = plan_chunks_at_silence(100.0, 60.0, too_early);
  ASSERT_TRUE(early);
  expect_spans(*early, {{0.0, 48.0}, {48.0, 52.0}});

  // A tail under one second after the last cut is left out, as without silence.
  auto at_end = [](const SearchRange& range) -> Result<double, EngineError> { return range.to; };
  auto tail = plan_chunks_at_silence(120.5, 60.0, at_end);
  ASSERT_TRUE(tail);
  expect_spans(*tail, {{0.0, 60.0}, {60.0, 60.0}});
}

TEST(PlanChunksAtSilence, FinderErrorEndsThePlan) {
  auto failing = [](const SearchRange&) -> Result<double, EngineError> {
    return fail(EngineError{Engine::Transcriber, EngineError::Kind::FFmpegError, "cut failed"});
  };
  auto plan = plan_chunks_at_silence(600.0, 240.0, failing);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind, EngineError::Kind::FFmpegError);
  EXPECT_EQ(plan.error().detail, "cut failed");
}

// Samples at 16 kHz: `value` everywhere, zero over the given sample ranges.
std::vector<float> with_silences(std::size_t count, float value, std::vector<std::pair<std::size_t, std::size_t>> quiet) {
  std::vector<float> samples(count, value);
  for (auto [from, to] : quiet)
    for (std::size_t i = from; i < to; ++i) samples[i] = 0.0f;
  return samples;
}

TEST(QuietestCut, MiddleOfTheQuietestStretch) {
  struct Case {
    std::string name;
    std::vector<float> samples;
    std::size_t expected;
  };
  std::vector<float> sloped(16000);
  for (std::size_t i = 0; i < sloped.size(); ++i) sloped[i] = 1.0f - static_cast<float>(i) / 16000.0f;
  std::vector<float> quieter_dip = with_silences(32000, 0.5f, {});
  for (std::size_t i = 20000; i < 21600; ++i) quieter_dip[i] = 0.01f;
  for (std::size_t i = 4000; i < 5600; ++i) quieter_dip[i] = 0.02f;
  const Case cases[] = {
      // One second of silence from 1.0 s to 2.0 s: the cut at 1.5 s.
      {"one pause", with_silences(48000, 0.3f, {{16000, 32000}}), 24000},
      // Two equal pauses: the later one, nearer the boundary.
      {"two pauses", with_silences(48000, 0.3f, {{4800, 9600}, {32000, 36800}}), 34400},
      // Exactly 100 ms of silence.
      {"pause of one window", with_silences(16000, 0.3f, {{8000, 9600}}), 8800},
      // No silence: the quieter of two dips.
      {"quieter dip", quieter_dip, 20800},
      // Fading out: the last 100 ms of whole 10 ms blocks.
      {"fading", sloped, 15200},
      {"shorter than a window", std::vector<float>(1000, 0.1f), 500},
      {"empty", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quietest_cut(c.samples, 16000), c.expected);
  }
}

}  // namespace
}  // namespace orvella::transcriber
