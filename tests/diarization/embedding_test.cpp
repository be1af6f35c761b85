/*
 * Tests SpeakerEmbedder. The last component of the model's file name chooses the tensor names.
 * Empty, too-short and model-side failures come back as errors for each segment, and a missing
 * file fails at creation. Embeddings of two synthetic voices must separate under
 * cluster_embeddings. Seeded noise supplies input where the content does not matter, and speak
 * supplies synthetic speech, with an empty result skipping the test. The ModelCopies fixture gives
 * a model another file name by copying it into a temporary directory for each test.
 */
#include "diarization/embedding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "diarization/cluster.h"
#include "tests/support/speech.h"

namespace orvella::diarization {
namespace {

namespace fs = std::filesystem;
using orvella::testing::speak;

const fs::path kResnetModel = fs::path(ORVELLA_TEST_MODELS) / "wespeaker-voxceleb-resnet34-LM.onnx";
const fs::path kExtra = fs::path(ORVELLA_TEST_DATA) / "diarization";

// Seed 3 by default, so each call with the same count returns the same samples.
std::vector<std::int16_t> noise(std::size_t count, unsigned seed = 3) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 2000.0f);
  std::vector<std::int16_t> samples(count);
  for (auto& s : samples) s = static_cast<std::int16_t>(std::clamp(normal(rng), -32768.0f, 32767.0f));
  return samples;
}

SpeakerEmbedder open(const fs::path& model) {
  auto embedder = SpeakerEmbedder::create(model, DiarizationProvider::Cpu);
  if (!embedder) throw std::runtime_error(embedder.error());
  return std::move(*embedder);
}

// A private directory for model copies under other names, removed afterwards.
class ModelCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name joins the run's random seed with the fixture's address, so fixtures that exist at
    // the same time in one process get different directories.
    dir_ = fs::temp_directory_path() /
           ("orvella-embedding-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(dir_);
  }
  // gtest runs TearDown even after a failed assertion, so the copies are removed either way.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path copy(const fs::path& model, const std::string& name) {
    // overwrite_existing lets a second copy under the same name replace the first.
    fs::copy_file(model, dir_ / name, fs::copy_options::overwrite_existing);
    return dir_ / name;
  }
  fs::path dir_;
};

TEST(SpeakerEmbedderNames, FollowTheFileName) {
  struct Case {
    fs::path model;
    bool resnet;
  };
  // These cases show the match is case-sensitive: "resnet34" and "ResNet34" count, while
  // "RESNET34" and "Resnet34" do not.
  const std::vector<Case> cases{
      {"speaker.onnx", false},
      {"my-ResNet34.onnx", true},
      {"wespeaker-voxceleb-resnet34-LM.onnx", true},
      {"RESNET34.onnx", false},
      {"Resnet34.onnx", false},
      {"/models/resnet34/speaker.onnx", false},  // only the last component counts
      {"resnet34-\xff.onnx", false},             // not valid text: an empty name
      {"resnet34-\xc3\xa9.onnx", true},          // valid UTF-8 (e acute)
  };
  for (const Case& c : cases) EXPECT_EQ(uses_resnet_names(c.model), c.resnet) << c.model;
}

TEST_F(ModelCopies, TensorNamesComeFromTheFileName) {
  const fs::path plain_model = kExtra / "speaker.onnx";  // declares "feats" -> "embs"
  struct Case {
    fs::path model;
    bool succeeds;
    const char* missing_name;  // the name the runtime complains about
  };
  // Renaming makes the embedder look for the other convention's input. The plain model under a
  // matching name is asked for "input_features", and the other model under a non-matching name is
  // asked for "feats".
  const std::vector<Case> cases{
      {plain_model, true, ""},
      {kResnetModel, true, ""},
      {copy(plain_model, "my-ResNet34.onnx"), false, "input_features"},
      {copy(kResnetModel, "RESNET34.onnx"), false, "feats"},
  };
  const auto samples = noise(16000);
  for (const Case& c : cases) {
    SpeakerEmbedder embedder = open(c.model);
    const auto embedding = embedder.compute(samples);
    // has_value must match the expected outcome, so an unexpected success fails as surely as an
    // unexpected failure.
    ASSERT_EQ(embedding.has_value(), c.succeeds) << c.model;
    if (c.succeeds) {
      // Both models yield 256 values when their names are chosen correctly.
      EXPECT_EQ(embedding->size(), 256u);
    } else {
      EXPECT_NE(embedding.error().find(c.missing_name), std::string::npos) << embedding.error();
    }
  }
}

TEST(SpeakerEmbedder, SegmentLengths) {
  SpeakerEmbedder embedder = open(kResnetModel);
  EXPECT_TRUE(embedder.resnet_names());
  // Under the names that follow the file name, the input is "input_features" and the output is
  // "last_hidden_state".
  EXPECT_STREQ(embedder.input_name(), "input_features");
  EXPECT_STREQ(embedder.output_name(), "last_hidden_state");

  const auto empty = embedder.compute({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "The samples array is empty. No features to compute.");

  // 270 samples is under the 400 one feature frame needs, so the error comes from feature
  // extraction before the model runs.
  const auto one_frame_of_segmentation = embedder.compute(noise(270));
  ASSERT_FALSE(one_frame_of_segmentation);
  EXPECT_EQ(one_frame_of_segmentation.error(), "The frames array is empty. No features to compute.");

  // One feature row, all zeros after mean removal: the model still runs.
  const auto single_row = embedder.compute(noise(400));
  ASSERT_TRUE(single_row) << single_row.error();
  ASSERT_EQ(single_row->size(), 256u);
  for (float v : *single_row) EXPECT_TRUE(std::isfinite(v));

  // 16000 samples give 98 feature rows.
  const auto second = embedder.compute(noise(16000));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->size(), 256u);
}

TEST(SpeakerEmbedder, ModelFailuresAreReportedPerSegment) {
  struct Case {
    const char* file;
    const char* message;  // exact, or empty when it is the runtime's own text
  };
  const std::vector<Case> cases{
      {"speaker-no-embs.onnx", "Output tensor 'embs' not found"},
      {"speaker-int-embs.onnx", "Failed to extract tensor"},
      {"speaker-fails.onnx", ""},
  };
  // Each case opens a model file that is broken in its own way; the message is compared whole
  // unless it is empty.
  for (const Case& c : cases) {
    SpeakerEmbedder embedder = open(kExtra / c.file);
    for (int attempt = 0; attempt < 2; ++attempt) {  // the embedder stays usable
      const auto embedding = embedder.compute(noise(8000));
      ASSERT_FALSE(embedding) << c.file;
      if (*c.message) {
        EXPECT_EQ(embedding.error(), c.message);
      } else {
        // The runtime's own text is not fixed, so only a stable fragment of it is searched for.
        EXPECT_NE(embedding.error().find("out of data bounds"), std::string::npos) << embedding.error();
      }
    }
  }
}

TEST(SpeakerEmbedder, MissingModelFailsAtCreation) {
  const fs::path missing = kExtra / "absent.onnx";
  const auto embedder = SpeakerEmbedder::create(missing, DiarizationProvider::Cpu);
  ASSERT_FALSE(embedder);
  // The message quotes the full path in backticks.
  EXPECT_EQ(embedder.error(), "File at `" + missing.string() + "` does not exist");
}

// The stand-in model must tell two clearly different synthetic voices apart
// at the engine's clustering threshold, or black-box diarization tests could
// not check speaker labels.
TEST(SpeakerEmbedder, TwoSyntheticVoicesClusterApart) {
  const std::string low = "-v en -p 20";
  const std::string high = "-v en+f3 -p 80";
  // Voices alternate, so even indices share one voice and odd indices the other; the parity test
  // below relies on this order.
  const std::vector<std::pair<std::string, std::string>> utterances{
      {low, "Good morning everyone, welcome to the weekly meeting."},
      {high, "Thanks, it is good to be here with all of you."},
      {low, "Let us begin with the first item on the agenda."},
      {high, "I have prepared a short report about the budget."},
      {low, "Numbers like seven and twelve are easy to say."},
      {high, "Can you hear me clearly now?"},
  };
  SpeakerEmbedder embedder = open(kResnetModel);
  std::vector<std::vector<float>> embeddings;
  for (const auto& [voice, text] : utterances) {
    const auto samples = speak(voice, text);
    if (samples.empty()) GTEST_SKIP() << "espeak-ng or sox is not available";
    auto embedding = embedder.compute(samples);
    ASSERT_TRUE(embedding) << embedding.error();
    embeddings.push_back(std::move(*embedding));
  }
  // Wide margins on both sides of the 0.14 similarity the threshold allows.
  float same_voice = 1.0f;
  float other_voice = -1.0f;
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    for (std::size_t j = i + 1; j < embeddings.size(); ++j) {
      // cosine_distance is turned back into a cosine similarity, so 1 means the same direction.
      const float similarity = 1.0f - cosine_distance(embeddings[i], embeddings[j]);
      if (i % 2 == j % 2) {
        same_voice = std::min(same_voice, similarity);
      } else {
        other_voice = std::max(other_voice, similarity);
      }
    }
  }
  EXPECT_GT(same_voice, 0.5f);
  EXPECT_LT(other_voice, -0.2f);
  // Labels count speakers from 1 in order of first appearance, so the low voice is 1 and the high
  // voice is 2.
  EXPECT_EQ(cluster_embeddings(embeddings, {1, 0.86f}), (std::vector<std::size_t>{1, 2, 1, 2, 1, 2}));
}

}  // namespace
}  // namespace orvella::diarization
