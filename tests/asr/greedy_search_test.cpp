// The greedy search driven through ONNX Runtime by the scripted joint network
// (tests/data/asr/joint_scripted.onnx): its "outputs" are the encoder frame it
// is given, so each case scripts the token and duration scores frame by frame.
// It also adds h[0,0,0] + c[0,0,0] to score 0 and returns both states plus 1.
#include "asr/decoder_tdt.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "asr/session.h"
#include "asr_test_support.h"

namespace orvella::asr {
namespace {

using Scores = std::vector<float>;
using Ids = std::vector<std::size_t>;

constexpr std::size_t VOCAB_SIZE = 4;  // ids 0..3, blank 3
constexpr std::size_t BLANK = VOCAB_SIZE - 1;
constexpr float HIGH = 100.0f;
constexpr float LOW = -1000.0f;

// Token scores favouring `token`, then duration scores favouring `duration`
// out of `durations` (no duration scores when 0).
Scores frame(std::size_t token, std::size_t duration, std::size_t durations = 5) {
  Scores s(VOCAB_SIZE + durations, LOW);
  s[token] = HIGH;
  if (durations > 0) s[VOCAB_SIZE + duration] = HIGH;
  return s;
}

Ids repeated(std::size_t count, std::size_t value, Ids then = {}) {
  Ids out(count, value);
  out.insert(out.end(), then.begin(), then.end());
  return out;
}

EncoderOutput encoder_output(const std::vector<Scores>& frames, std::size_t depth = 0) {
  if (!frames.empty()) depth = frames.front().size();
  EncoderOutput out;
  out.shape = {1, depth, frames.size()};
  out.data.resize(depth * frames.size());
  for (std::size_t t = 0; t < frames.size(); ++t)
    for (std::size_t d = 0; d < depth; ++d) out.data[d * frames.size() + t] = frames[t][d];
  return out;
}

Ort::Session open(std::string_view variant) {
  auto session = create_session(test::model_variant(variant), SessionSettings{1, 1, ExecutionProvider::Cpu});
  if (!session) throw std::runtime_error(session.error());
  return std::move(*session);
}

class GreedySearch : public ::testing::Test {
 protected:
  Result<Emissions, AsrError> run(const std::vector<Scores>& frames, std::size_t depth = 0) {
    return greedy_search(joint_, encoder_output(frames, depth), VOCAB_SIZE);
  }
  Ort::Session joint_ = open("joint_scripted.onnx");
};

TEST_F(GreedySearch, NoEncoderFramesMeansNoRunAndNoTokens) {
  auto out = run({}, VOCAB_SIZE + 5);
  ASSERT_TRUE(out) << to_string(out.error());
  EXPECT_EQ(out->joint_runs, 0u);
  EXPECT_TRUE(out->ids.empty());
}

TEST_F(GreedySearch, AllEqualScoresPickTheBlankAndAdvanceOneFrame) {
  // Token scores all equal (the blank, highest id, wins); duration 0 favoured.
  Scores equal(VOCAB_SIZE + 3, 0.0f);
  equal[VOCAB_SIZE] = 1.0f;
  auto out = run({equal, equal, equal});
  ASSERT_TRUE(out) << to_string(out.error());
  EXPECT_EQ(out->joint_runs, 3u);
  EXPECT_TRUE(out->ids.empty());
}

TEST_F(GreedySearch, TenTokensOnOneFrameThenAForcedAdvance) {
  auto out = run({frame(1, 0), frame(2, 0), frame(BLANK, 1)});
  ASSERT_TRUE(out) << to_string(out.error());
  EXPECT_EQ(out->ids, repeated(10, 1, Ids(10, 2)));
  EXPECT_EQ(out->frames, repeated(10, 0, Ids(10, 1)));
  EXPECT_EQ(out->joint_runs, 21u);
}

TEST_F(GreedySearch, BlankWithDurationThreeSkipsTwoFrames) {
  // Frames 6 and 7 would emit tokens if they were ever run.
  std::vector<Scores> frames(10, frame(BLANK, 1));
  frames[5] = frame(BLANK, 3);
  frames[6] = frame(1, 1);
  frames[7] = frame(1, 1);
  frames[8] = frame(2, 1);
  auto out = run(frames);
  ASSERT_TRUE(out) << to_string(out.error());
  EXPECT_EQ(out->ids, (Ids{2}));
  EXPECT_EQ(out->frames, (Ids{8}));
  EXPECT_EQ(out->joint_runs, 8u);  // frames 0-5, 8, 9
}

TEST_F(GreedySearch, TokenWithDurationAdvancesAfterEmitting) {
  auto out = run({frame(1, 2), frame(2, 1), frame(2, 1), frame(BLANK, 4)});
  ASSERT_TRUE(out) << to_string(out.error());
  EXPECT_EQ(out->ids, (Ids{1, 2}));
  EXPECT_EQ(out->frames, (Ids{0, 2}));
}

TEST_F(GreedySearch, WithoutDurationScoresEveryDurationIsZero) {
  // Exactly vocab_size values: a token is emitted ten times, a blank moves on.
  auto out = run({frame(1, 0, 0), frame(BLANK, 0, 0), frame(2, 0, 0)});
  ASSERT_TRUE(out) << to_string(out.error());
  EXPECT_EQ(out->ids, repeated(10, 1, Ids(10, 2)));
  EXPECT_EQ(out->frames, repeated(10, 0, Ids(10, 2)));
  EXPECT_EQ(out->joint_runs, 21u);
}

TEST_F(GreedySearch, FewerScoresThanTheVocabularyAreAllTokenScores) {
  // Two values for a vocabulary of four: token 1 wins, no durations.
  auto out = run({{LOW, HIGH}, {HIGH, LOW}}, 2);
  ASSERT_TRUE(out) << to_string(out.error());
  EXPECT_EQ(out->ids, repeated(10, 1, Ids(10, 0)));
}

TEST_F(GreedySearch, StatesAdvanceOnlyWithEmittedTokens) {
  // The joint adds h + c (which grow by 2 per state update) to score 0.
  // Token 2 scores 5 on the even frames, blank 100 on the odd ones: after
  // three emitted tokens score 0 reaches 6 and takes over. Were the states
  // also taken after blanks, token 0 would win two frames earlier.
  Scores emit(VOCAB_SIZE + 2, LOW), quiet(VOCAB_SIZE + 2, LOW);
  emit[0] = 0.0f, emit[2] = 5.0f, emit[VOCAB_SIZE + 1] = HIGH;
  quiet[0] = 0.0f, quiet[BLANK] = HIGH, quiet[VOCAB_SIZE + 1] = HIGH;
  auto out = run({emit, quiet, emit, quiet, emit, quiet, emit, quiet});
  ASSERT_TRUE(out) << to_string(out.error());
  EXPECT_EQ(out->ids, (Ids{2, 2, 2, 0}));
  EXPECT_EQ(out->frames, (Ids{0, 2, 4, 6}));
}

TEST_F(GreedySearch, EncoderOutputWithoutBatchEntryIsAModelError) {
  EncoderOutput empty_batch;
  empty_batch.shape = {0, VOCAB_SIZE + 5, 3};
  auto out = greedy_search(joint_, empty_batch, VOCAB_SIZE);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<AsrError::Model>());
}

TEST(GreedySearchOutputs, UnreadableOutputsAreModelErrors) {
  const struct {
    const char* model;
    std::string error;
  } cases[] = {
      {"joint_int_logits.onnx", "Model error: Failed to extract logits: expected a float32 tensor, got int64"},
      {"joint_state_2d.onnx",
       "Model error: Failed to update state_h: expected at least 3 dimensions, got shape: [2, 640]"},
      {"joint_without_state_2.onnx", "Model error: Decoder-joint model has no output named \"output_states_2\""},
  };
  for (const auto& c : cases) {
    Ort::Session joint = open(c.model);
    auto out = greedy_search(joint, encoder_output({frame(1, 1)}), VOCAB_SIZE);
    ASSERT_FALSE(out) << c.model;
    EXPECT_EQ(to_string(out.error()), c.error);
  }
}

TEST(GreedySearchInputs, RunFailureIsARuntimeError) {
  // The generated joint reads feature 0 of the frame; a frame without
  // features makes the run itself fail.
  auto joint = create_session(test::test_model_dir() / "decoder_joint-model.onnx", SessionSettings{1, 1});
  ASSERT_TRUE(joint) << joint.error();
  EncoderOutput featureless;
  featureless.shape = {1, 0, 2};
  auto out = greedy_search(*joint, featureless, 6);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<AsrError::Runtime>()) << to_string(out.error());
}

TEST(GreedySearchInputs, EncoderDataShorterThanItsShapeIsAModelError) {
  Ort::Session joint = open("joint_scripted.onnx");
  EncoderOutput torn;
  torn.shape = {1, 2, 3};
  torn.data = {1.0f, 2.0f};
  auto out = greedy_search(joint, torn, VOCAB_SIZE);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<AsrError::Model>());
}

}  // namespace
}  // namespace orvella::asr
