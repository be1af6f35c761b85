// End to end through ONNX Runtime with the generated networks
// (tools/test_models/tdt_models.py): a noise burst over encoder frames
// a .. a+k-1 (a even) in digital silence emits k tokens of the cycle
// "▁Hello" "▁world" "." "▁Hello" ..., one per frame.
#include <gtest/gtest.h>

#include <fstream>
#include <stop_token>
#include <string>
#include <variant>

#include "asr/model_tdt.h"
#include "asr/ort_values.h"
#include "asr_test_support.h"

namespace orvella::asr {
namespace {

using test::Burst;
using Timed = std::vector<TimedText>;

constexpr float kFrame = 0.08f;  // seconds per encoder frame

float at(std::size_t frame) { return static_cast<float>(frame * 1280) / 16000.0f; }

class Recognize : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto loaded = TdtRecognizer::load(test::test_model_dir(), SessionSettings{1, 1, ExecutionProvider::Cpu});
    ASSERT_TRUE(loaded) << to_string(loaded.error());
    recognizer_ = new TdtRecognizer(std::move(*loaded));
  }
  static void TearDownTestSuite() {
    delete recognizer_;
    recognizer_ = nullptr;
  }
  static TdtRecognizer& recognizer() { return *recognizer_; }

 private:
  static inline TdtRecognizer* recognizer_ = nullptr;
};

// A stop ends the runtime's run through its terminate flag; the recognizer
// stays usable for the next call.
TEST_F(Recognize, StopRequestedTerminatesTheRun) {
  const std::vector<float> audio = test::bursts_in_silence(16, {Burst{4, 3}});
  std::stop_source stop;
  stop.request_stop();
  auto stopped = recognizer().recognize(audio, 16000, 1, std::nullopt, stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is<AsrError::Runtime>()) << to_string(stopped.error());

  auto next = recognizer().recognize(audio, 16000, 1);
  ASSERT_TRUE(next) << to_string(next.error());
  EXPECT_EQ(next->text, "Hello world.");
}

TEST_F(Recognize, BurstOfThreeFramesSaysHelloWorld) {
  const std::vector<float> audio = test::bursts_in_silence(16, {Burst{4, 3}});

  auto pieces = recognizer().recognize(audio, 16000, 1);
  ASSERT_TRUE(pieces) << to_string(pieces.error());
  EXPECT_EQ(pieces->text, "Hello world.");
  EXPECT_EQ(pieces->timestamps,
            (Timed{{" Hello", at(4), at(5)}, {" world", at(5), at(6)}, {".", at(6), at(6) + 0.01f}}));

  auto words = recognizer().recognize(audio, 16000, 1, TimingGranularity::Words);
  ASSERT_TRUE(words) << to_string(words.error());
  EXPECT_EQ(words->text, "Hello world.");
  EXPECT_EQ(words->timestamps, (Timed{{"Hello", at(4), at(5)}, {"world", at(5), at(6)}, {".", at(6), at(6) + 0.01f}}));

  auto sentences = recognizer().recognize(audio, 16000, 1, TimingGranularity::Sentences);
  ASSERT_TRUE(sentences) << to_string(sentences.error());
  EXPECT_EQ(sentences->text, "Hello world.");
  EXPECT_EQ(sentences->timestamps, (Timed{{"Hello world.", at(4), at(6) + 0.01f}}));
  EXPECT_FLOAT_EQ(at(4), 4 * kFrame);
}

TEST_F(Recognize, LastTokenSurvivesBlanksBetweenBursts) {
  // Two frames loud, quiet, two more: the cycle goes on where it stopped.
  const std::vector<float> audio = test::bursts_in_silence(20, {Burst{4, 2}, Burst{10, 2}});
  auto result = recognizer().recognize(audio, 16000, 1, TimingGranularity::Sentences);
  ASSERT_TRUE(result) << to_string(result.error());
  EXPECT_EQ(result->text, "Hello world. Hello");
  // "." is the first token of the second burst (frame 10) and ends where "Hello" starts.
  EXPECT_EQ(result->timestamps, (Timed{{"Hello world.", at(4), at(11)}, {"Hello", at(11), at(11) + 0.01f}}));
}

TEST_F(Recognize, StereoIsDownMixedFirst) {
  const std::vector<float> mono = test::bursts_in_silence(16, {Burst{6, 4}});
  std::vector<float> stereo;
  for (float s : mono) stereo.insert(stereo.end(), {s, s});
  auto result = recognizer().recognize(std::move(stereo), 16000, 2);
  ASSERT_TRUE(result) << to_string(result.error());
  EXPECT_EQ(result->text, "Hello world. Hello");
}

TEST_F(Recognize, SilenceGivesNoText) {
  auto result = recognizer().recognize(std::vector<float>(32000, 0.0f), 16000, 1, TimingGranularity::Words);
  ASSERT_TRUE(result) << to_string(result.error());
  EXPECT_EQ(result->text, "");
  EXPECT_TRUE(result->timestamps.empty());
}

TEST_F(Recognize, TinyBuffersGiveNoTextOrAnOrderlyError) {
  auto one_sample = recognizer().recognize({0.5f}, 16000, 1, TimingGranularity::Sentences);
  ASSERT_TRUE(one_sample) << to_string(one_sample.error());
  EXPECT_EQ(one_sample->text, "");

  for (std::uint16_t channels : {1, 2}) {
    auto empty = recognizer().recognize({}, 16000, channels, TimingGranularity::Sentences);
    ASSERT_FALSE(empty);
    EXPECT_EQ(to_string(empty.error()), "Audio processing error: No audio samples to compute features from");
  }
}

TEST_F(Recognize, OtherSampleRateIsAnAudioError) {
  auto result = recognizer().recognize(test::bursts_in_silence(16, {Burst{4, 3}}), 8000, 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(to_string(result.error()),
            "Audio processing error: Audio sample rate 8000 doesn't match expected 16000. "
            "Please resample your audio first.");
}

TEST(GeneratedNetworks, RunWithTheExpectedShapes) {
  auto encoder = create_session(test::test_model_dir() / "encoder-model.onnx", SessionSettings{1, 1});
  auto joint = create_session(test::test_model_dir() / "decoder_joint-model.onnx", SessionSettings{1, 1});
  ASSERT_TRUE(encoder) << encoder.error();
  ASSERT_TRUE(joint) << joint.error();
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

  std::vector<float> features(128 * 17, 0.5f);
  std::int64_t length = 17;
  const std::array<std::int64_t, 3> feature_shape{1, 128, 17};
  const std::array<std::int64_t, 1> one{1};
  std::array<Ort::Value, 2> inputs{
      Ort::Value::CreateTensor<float>(memory, features.data(), features.size(), feature_shape.data(), 3),
      Ort::Value::CreateTensor<std::int64_t>(memory, &length, 1, one.data(), 1)};
  const char* in_names[] = {"audio_signal", "length"};
  const char* out_names[] = {"outputs", "encoded_lengths"};
  auto encoded = encoder->Run(Ort::RunOptions{nullptr}, in_names, inputs.data(), 2, out_names, 2);
  EXPECT_EQ(encoded[0].GetTensorTypeAndShapeInfo().GetShape(), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(*encoded[1].GetTensorData<std::int64_t>(), 3);

  std::vector<float> frame{1.0f, 1.0f};
  std::int32_t target = 5, target_length = 1;
  std::vector<float> h(2 * 640, 0.0f), c(2 * 640, 0.0f);
  const std::array<std::int64_t, 3> frame_shape{1, 2, 1}, state_shape{2, 1, 640};
  const std::array<std::int64_t, 2> target_shape{1, 1};
  std::array<Ort::Value, 5> joint_inputs{
      Ort::Value::CreateTensor<float>(memory, frame.data(), 2, frame_shape.data(), 3),
      Ort::Value::CreateTensor<std::int32_t>(memory, &target, 1, target_shape.data(), 2),
      Ort::Value::CreateTensor<std::int32_t>(memory, &target_length, 1, one.data(), 1),
      Ort::Value::CreateTensor<float>(memory, h.data(), h.size(), state_shape.data(), 3),
      Ort::Value::CreateTensor<float>(memory, c.data(), c.size(), state_shape.data(), 3)};
  const char* joint_in[] = {"encoder_outputs", "targets", "target_length", "input_states_1", "input_states_2"};
  const char* joint_out[] = {"outputs", "output_states_1", "output_states_2"};
  auto scored = joint->Run(Ort::RunOptions{nullptr}, joint_in, joint_inputs.data(), 5, joint_out, 3);
  EXPECT_EQ(scored[0].GetTensorTypeAndShapeInfo().GetShape(), (std::vector<std::int64_t>{1, 1, 11}));
  EXPECT_EQ(scored[1].GetTensorTypeAndShapeInfo().GetShape(), (std::vector<std::int64_t>{2, 1, 640}));
  EXPECT_EQ(scored[2].GetTensorTypeAndShapeInfo().GetShape(), (std::vector<std::int64_t>{2, 1, 640}));
  // Loud frame after the blank: "▁Hello" (id 1) with duration 1.
  const float* s = scored[0].GetTensorData<float>();
  EXPECT_EQ(std::vector<float>(s, s + 11), (std::vector<float>{0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
}

struct EncoderVariantCase {
  const char* encoder;
  std::optional<std::string> error;  // nullopt: recognises an empty text
};

class EncoderVariants : public ::testing::TestWithParam<EncoderVariantCase> {};

TEST_P(EncoderVariants, AreReportedOrHandled) {
  const auto& c = GetParam();
  test::ScratchDir dir;
  test::assemble_model_dir(dir.path(), test::model_variant(c.encoder),
                           test::test_model_dir() / "decoder_joint-model.onnx");
  auto recognizer = TdtRecognizer::load(dir.path(), SessionSettings{1, 1});
  ASSERT_TRUE(recognizer) << to_string(recognizer.error());
  auto result = recognizer->recognize(test::bursts_in_silence(16, {Burst{4, 3}}), 16000, 1);
  if (!c.error) {
    ASSERT_TRUE(result) << to_string(result.error());
    EXPECT_EQ(result->text, "");
    return;
  }
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<AsrError::Model>());
  EXPECT_EQ(to_string(result.error()), *c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, EncoderVariants,
    ::testing::Values(
        // 16 encoder frames of audio = 129 feature frames -> 17 encoder frames, 2 features each.
        EncoderVariantCase{"encoder_2d.onnx", "Model error: Expected 3D encoder output, got shape: [1, 34]"},
        EncoderVariantCase{"encoder_int_outputs.onnx",
                           "Model error: Failed to extract encoder output: expected a float32 tensor, got int64"},
        EncoderVariantCase{"encoder_float_lengths.onnx",
                           "Model error: Failed to extract encoder lengths: expected an int64 tensor, got float32"},
        EncoderVariantCase{"encoder_empty_lengths.onnx",
                           "Model error: Failed to extract encoder lengths: the tensor holds no value"},
        EncoderVariantCase{"encoder_empty_batch.onnx", "Model error: Encoder output holds no batch entry"},
        EncoderVariantCase{"encoder_without_lengths.onnx",
                           "Model error: Encoder model has no output named \"encoded_lengths\""},
        EncoderVariantCase{"encoder_no_frames.onnx", std::nullopt}),
    [](const auto& info) {
      std::string name = info.param.encoder;
      return name.substr(0, name.find('.'));
    });

// A value of /proc/self/status in bytes (VmRSS, VmHWM); 0 when absent.
std::size_t own_status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// The chunks of a long recording each have another length. The encoder's
// working memory goes back when its run ends, so however many buffers of
// whatever lengths went before, the process holds no more than it did before
// them. The scratch encoder holds about 13 MB per second of audio during a
// run (tiled input), all of it freed inside the run.
TEST(RecognizerMemory, EncoderWorkingMemoryIsGivenBackAfterEveryRun) {
#if !defined(__linux__)
  GTEST_SKIP() << "reads /proc/self/status";
#endif
  test::ScratchDir dir;
  test::assemble_model_dir(dir.path(), test::model_variant("encoder_scratch.onnx"),
                           test::test_model_dir() / "decoder_joint-model.onnx");
  auto recognizer = TdtRecognizer::load(dir.path(), SessionSettings{1, 1, ExecutionProvider::Cpu});
  ASSERT_TRUE(recognizer) << to_string(recognizer.error());
  // The runtime's allocations of a first run that stay for good.
  auto first = recognizer->recognize(test::bursts_in_silence(16, {Burst{4, 3}}), 16000, 1);
  ASSERT_TRUE(first) << to_string(first.error());
  ASSERT_EQ(first->text, "Hello world.");

  constexpr std::size_t MB = 1024 * 1024;
  const std::size_t before = own_status_bytes("VmRSS");
  ASSERT_GT(before, 0u);
  // 8 s, 10 s, 8.8 s and 9.6 s: each run of another length than the one before.
  for (std::size_t frames : {100u, 125u, 110u, 120u}) {
    std::ofstream("/proc/self/clear_refs") << "5";  // peak := current
    auto result = recognizer->recognize(test::bursts_in_silence(frames, {Burst{4, 3}}), 16000, 1);
    ASSERT_TRUE(result) << to_string(result.error());
    EXPECT_EQ(result->text, "Hello world.");
    // The run did hold its scratch (100 MB and more)...
    EXPECT_GT(own_status_bytes("VmHWM"), before + 80 * MB) << frames << " encoder frames";
    // ...and none of it stays.
    EXPECT_LT(own_status_bytes("VmRSS"), before + 24 * MB) << frames << " encoder frames";
  }
}

// Without the CPU arena (the CoreML path's CPU provider; where CoreML does not
// register, the CPU provider alone) runs ask nothing of an arena.
TEST(RecognizerMemory, EverySessionKindRecognizes) {
  for (ExecutionProvider provider : {ExecutionProvider::Cpu, ExecutionProvider::CoreML}) {
    auto recognizer = TdtRecognizer::load(test::test_model_dir(), SessionSettings{1, 1, provider});
    ASSERT_TRUE(recognizer) << to_string(recognizer.error());
    for (std::size_t frames : {16u, 40u}) {
      auto result = recognizer->recognize(test::bursts_in_silence(frames, {Burst{4, 3}}), 16000, 1);
      ASSERT_TRUE(result) << provider_name(provider) << ": " << to_string(result.error());
      EXPECT_EQ(result->text, "Hello world.") << provider_name(provider);
    }
  }
}

}  // namespace
}  // namespace orvella::asr
