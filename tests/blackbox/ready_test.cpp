// GET /ready on the real binary: which of FFmpeg and the model files are
// missing, checked afresh on every request, and /health untouched by it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"
#include "tests/support/log_lines.h"
#include "tests/support/model_server.h"
#include "tests/support/scratch_dir.h"

namespace orvella::testing {
namespace {

using Json = nlohmann::ordered_json;

// Bodies are compared byte for byte, so key order and spacing here must match what the server
// writes exactly.
const std::string READY_BODY = R"({"status":"ready"})";
const std::string HEALTH_BODY = R"({"status":"healthy","service":"Orvella API by Brindlewick","version":"0.0.3"})";

constexpr const char* VOCAB = "parakeet-tdt-0.6b-v3-onnx/vocab.txt";
constexpr const char* ENCODER = "parakeet-tdt-0.6b-v3-onnx/encoder-model.int8.onnx";
constexpr const char* DECODER_JOINT = "parakeet-tdt-0.6b-v3-onnx/decoder_joint-model.int8.onnx";
constexpr const char* SEGMENTATION = "segmentation-3.0.onnx";
constexpr const char* EMBEDDING = "wespeaker-voxceleb-resnet34-LM.onnx";

// ordered_json keeps insertion order, so the dump reads status then missing, with the names in the
// order given; the list order is part of what each test checks.
std::string not_ready_body(const std::vector<std::string>& missing) {
  return Json{{"status", "not ready"}, {"missing", missing}}.dump();
}

// GET and HEAD agree on the status; GET carries the body.
void expect_ready_answer(std::uint16_t port, unsigned status, const std::string& body) {
  // Both requests go through one client; the HEAD answer must carry the GET's status but an empty
  // body.
  HttpClient client(port);
  const auto get = client.get("/ready");
  EXPECT_EQ(get.status, status);
  EXPECT_EQ(get.header("Content-Type"), "application/json");
  EXPECT_EQ(get.body, body);
  const auto head = client.request("HEAD", "/ready");
  EXPECT_EQ(head.status, status);
  EXPECT_EQ(head.body, "");
}

// The start-up log warns of each piece /ready names, before any request:
// "ffmpeg" by an FFmpeg line, a model file by its full path.
void expect_startup_warnings(const std::string& log, const std::filesystem::path& model_dir,
                             const std::vector<std::string>& missing) {
  // Warnings are kept in log order and compared index by index with missing, so the log must name
  // the pieces in the same order as /ready does.
  std::vector<std::string> warnings;
  for (const auto& line : log_lines(log, "orvella"))
    if (line.level == "WARN" && line.target == "orvella") warnings.push_back(line.message);
  ASSERT_EQ(warnings.size(), missing.size()) << log;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (missing[i] == "ffmpeg") {
      EXPECT_NE(warnings[i].find("FFMPEG"), std::string::npos) << warnings[i];
      EXPECT_NE(warnings[i].find("audio conversion will be unavailable"), std::string::npos) << warnings[i];
    } else {
      // rfind with position 0 is a starts-with test: the message must open with the full path and
      // the separator, whatever follows.
      EXPECT_EQ(warnings[i].rfind("Model file missing: " + (model_dir / missing[i]).string() + " - ", 0), 0u)
          << warnings[i];
    }
  }
}

// An empty model directory and no FFmpeg give the longest answer: ffmpeg first, then the five
// model files in the order of the constants above.
TEST(Ready, BareServerNamesFFmpegAndEveryModelFile) {
  ScratchDir models;
  ModelServer server({.model_dir = models.path(), .with_ffmpeg = false});
  ASSERT_TRUE(server.ready()) << server.errors();
  expect_ready_answer(server.port(), 503,
                      not_ready_body({"ffmpeg", VOCAB, ENCODER, DECODER_JOINT, SEGMENTATION, EMBEDDING}));
  expect_startup_warnings(server.log(), models.path(),
                          {"ffmpeg", VOCAB, ENCODER, DECODER_JOINT, SEGMENTATION, EMBEDDING});
  // Liveness is not readiness.
  const auto health = HttpClient(server.port()).get("/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, HEALTH_BODY);
}

// With the default setup nothing is missing, so the body is the ready one, no warning is logged,
// and a POST is refused with 405.
TEST(Ready, GeneratedModelsAndFFmpegAreReady) {
  // The generated transcription model uses the full-precision file names.
  ModelServer server;
  ASSERT_TRUE(server.ready()) << server.errors();
  expect_ready_answer(server.port(), 200, READY_BODY);
  EXPECT_EQ(HttpClient(server.port()).request("POST", "/ready", "x", "text/plain").status, 405u);
  expect_startup_warnings(server.log(), ORVELLA_TEST_MODELS, {});
}

TEST(Ready, EachMissingPieceIsNamed) {
  const std::filesystem::path recognizer = std::filesystem::path(ORVELLA_TEST_MODELS) / "parakeet-tdt-0.6b-v3-onnx";
  // Each flag leaves out one piece; missing lists what /ready and the log must then name, in
  // order.
  struct Case {
    const char* name;
    bool ffprobe;   // FFmpeg's directory holds ffprobe beside ffmpeg
    bool networks;  // the transcription folder holds the two networks, not just the vocabulary
    bool embedding;
    std::vector<std::string> missing;
  };
  const Case cases[] = {
      {"FFmpeg directory without ffprobe", false, true, true, {"ffmpeg"}},
      {"transcription folder with only the vocabulary", true, false, true, {ENCODER, DECODER_JOINT}},
      {"no embedding model", true, true, false, {EMBEDDING}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir models;
    const auto folder = models.path() / "parakeet-tdt-0.6b-v3-onnx";
    std::filesystem::create_directory(folder);
    std::filesystem::create_symlink(recognizer / "vocab.txt", folder / "vocab.txt");
    // Without the networks only the vocabulary is linked, so the encoder and decoder are reported
    // under their default names.
    if (c.networks) {
      // Names other than the default fetch's, which the recognizer's search accepts.
      std::filesystem::create_symlink(recognizer / "encoder-model.onnx", folder / "encoder.onnx");
      std::filesystem::create_symlink(recognizer / "decoder_joint-model.onnx", folder / "decoder_joint.onnx");
    }
    // The segmentation model is always linked, so it never appears in a case's missing list.
    link_models(models.path(), {SEGMENTATION});
    if (c.embedding) link_models(models.path(), {EMBEDDING});
    ScratchDir tools;
    // ffmpeg itself is always linked; a directory lacking ffprobe alone is enough for ffmpeg to be
    // reported missing.
    std::filesystem::create_symlink(SYSTEM_FFMPEG, tools.path() / "ffmpeg");
    if (c.ffprobe) {
      std::filesystem::create_symlink(std::filesystem::path(SYSTEM_FFMPEG).parent_path() / "ffprobe",
                                      tools.path() / "ffprobe");
    }

    ModelServer server({.model_dir = models.path(), .with_ffmpeg = false,
                        .extra_args = {"--ffmpeg", tools.path().string()}});
    ASSERT_TRUE(server.ready()) << server.errors();
    expect_ready_answer(server.port(), 503, not_ready_body(c.missing));
    expect_startup_warnings(server.log(), models.path(), c.missing);
  }
}

TEST(Ready, FollowsModelsPutInPlaceAfterStartUp) {
  ScratchDir models;
  ModelServer server({.model_dir = models.path()});
  ASSERT_TRUE(server.ready()) << server.errors();
  // FFmpeg is found here, so only the five model files are named while the directory is empty.
  expect_ready_answer(server.port(), 503, not_ready_body({VOCAB, ENCODER, DECODER_JOINT, SEGMENTATION, EMBEDDING}));
  // Linking the whole transcription folder plus the two other models, with no restart, turns the
  // next answer to ready, which shows each request looks again.
  link_models(models.path(), {"parakeet-tdt-0.6b-v3-onnx", SEGMENTATION, EMBEDDING});
  expect_ready_answer(server.port(), 200, READY_BODY);
}

}  // namespace
}  // namespace orvella::testing
