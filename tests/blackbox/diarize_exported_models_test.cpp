// POST /diarize with a segmentation model shaped like the public exports,
// whose only output is named "logits" rather than "output".

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/diarize_audio.h"
#include "tests/support/log_lines.h"
#include "tests/support/model_server.h"
#include "tests/support/scratch_dir.h"

namespace orvella::testing {
namespace {

using Json = nlohmann::ordered_json;

TEST(DiarizeExportedModels, SegmentationWithItsOnlyOutputNamedLogitsAnswersLikeTheStandardOne) {
  // Two speakers, one after the other, with silences between them: the low voice first, then the
  // high one.
  Recording talk;
  talk.pause(0.5);
  if (!talk.say(LOW_VOICE, "Good morning everyone, welcome to the weekly meeting.")) {
    GTEST_SKIP() << "espeak-ng or sox is not available";
  }
  talk.pause(1.0);
  if (!talk.say(HIGH_VOICE, "Thanks, it is good to be here with all of you.")) {
    GTEST_SKIP() << "espeak-ng or sox is not available";
  }
  talk.pause(1.0);
  // The same form goes to both servers, so their answers can be compared for identical audio.
  const std::vector<FormPart> form{{.name = "file", .filename = "talk.wav", .content = talk.wav()}};

  ScratchDir models;
  // The model whose only output is named "logits" is placed under the standard segmentation file
  // name, so the server loads it as its segmentation model.
  std::filesystem::create_symlink(std::filesystem::path(ORVELLA_TEST_DATA) / "diarization" / "segmentation-logits.onnx",
                                  models.path() / "segmentation-3.0.onnx");
  link_models(models.path(), {"wespeaker-voxceleb-resnet34-LM.onnx"});
  ModelServer exported({.model_dir = models.path()});
  ASSERT_TRUE(exported.ready()) << exported.errors();
  const auto reply = exported.post("/diarize", form);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // The renamed output must be accepted without the engine logging any warning about it.
  for (const auto& line : log_lines(exported.log(), "orvella::diarizer::engine")) {
    EXPECT_NE(line.level, "WARN") << line.message;
  }

  // The default server serves as the reference answer for the same upload.
  ModelServer standard;
  ASSERT_TRUE(standard.ready()) << standard.errors();
  const auto expected = standard.post("/diarize", form);
  ASSERT_EQ(expected.status, 200u) << expected.body;

  const auto body = Json::parse(reply.body);
  EXPECT_EQ(body["unique_speakers"], 2) << reply.body;
  // The segments must match exactly, not just the number of speakers.
  EXPECT_EQ(body["segments"], Json::parse(expected.body)["segments"]);
  EXPECT_EQ(exported.leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvella::testing
