// POST /v1/audio/transcriptions and GET /v1/models on the real binary with
// the real ffmpeg and the generated models: subtitles against golden files,
// verbose_json words against POST /transcribe's, every format's body, the
// error table in OpenAI's shape, and the model kept loaded between calls.
//
// The generated recognizer emits the cycle "Hello", "world", "." on loud
// encoder frames (80 ms apart) and nothing on quiet ones; a piece ends where
// the next one starts. subtitle_recording() places its bursts so that one
// sentence lasts more than seven seconds.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/audio_fixtures.h"
#include "tests/support/http_client.h"
#include "tests/support/json_checks.h"
#include "tests/support/log_lines.h"
#include "tests/support/model_server.h"
#include "tests/support/scratch_dir.h"

namespace orvella::testing {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* API = "/v1/audio/transcriptions";
constexpr std::string_view HANDLER = "orvella::handlers::openai_transcriptions";
constexpr std::string_view ENGINE = "orvella::transcriber::engine";
const std::filesystem::path GOLDEN = std::filesystem::path(ORVELLA_TEST_DATA) / "golden" / "subtitles";

// Encoder frame `frame` alone loud; unlike loud_encoder_frames the frame may
// be odd, as the greedy search visits odd frames after an odd-length burst.
SampleBurst loud_frame(std::uint64_t frame) { return {.first = 1280 * frame - 640, .count = 1280}; }

// Twelve seconds, five sentences "Hello world.":
//   frames 4-9    two sentences at 0.32 s and 0.56 s (the second's "." lasts
//                 until the next piece, 1.6 s)
//   frame 20, 61, 110   "Hello" 1.6 s, "world" 4.88 s, "." 8.8 s: 7.28 s long
//   frames 111-112, 125 "Hello world" at 8.88 s, "." at 10.0 s
//   frames 140-142      the last sentence at 11.2 s
// Every burst starts on a frame the search visits after the one before.
WavSpec subtitle_recording() {
  return {.seconds = 12.0,
          .sample_bursts = {loud_encoder_frames(4, 6), loud_frame(20), loud_frame(61), loud_encoder_frames(110, 3),
                            loud_frame(125), loud_encoder_frames(140, 3)}};
}

FormPart file_part(const std::string& content, std::string name = "speech.wav") {
  return {.name = "file", .filename = std::move(name), .content = content, .content_type = "audio/wav"};
}
FormPart field(std::string name, std::string value) { return {.name = std::move(name), .content = std::move(value)}; }

std::string error_json(std::string_view message, std::string_view type, std::optional<std::string> param,
                       std::optional<std::string> code) {
  Json error;
  error["message"] = message;
  error["type"] = type;
  error["param"] = param ? Json(*param) : Json(nullptr);
  error["code"] = code ? Json(*code) : Json(nullptr);
  return Json{{"error", error}}.dump();
}

std::size_t count_of(const std::vector<std::string>& messages, std::string_view message) {
  return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
}

class OpenAiApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    audio_ = std::make_unique<AudioFixtures>();
    recording_ = read_bytes(audio_->wav("speech.wav", subtitle_recording()));
    server_ = std::make_unique<ModelServer>();
    ASSERT_TRUE(server_->ready()) << server_->errors();
  }
  static void TearDownTestSuite() {
    server_.reset();
    audio_.reset();
  }
  static HttpReply transcribe(const std::string& format, std::vector<FormPart> extra = {}) {
    std::vector<FormPart> parts = {file_part(recording_), field("model", "whisper-1"), field("response_format", format)};
    parts.insert(parts.end(), extra.begin(), extra.end());
    return server_->post(API, parts);
  }

  static std::unique_ptr<AudioFixtures> audio_;
  static std::string recording_;
  static std::unique_ptr<ModelServer> server_;
};
std::unique_ptr<AudioFixtures> OpenAiApi::audio_;
std::string OpenAiApi::recording_;
std::unique_ptr<ModelServer> OpenAiApi::server_;

TEST_F(OpenAiApi, SubtitlesMatchTheGoldenFiles) {
  struct Case {
    const char* format;
    const char* golden;
    const char* content_type;
  };
  const Case cases[] = {{"srt", "sentences.srt", "application/x-subrip; charset=utf-8"},
                        {"vtt", "sentences.vtt", "text/vtt; charset=utf-8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto reply = transcribe(c.format);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), c.content_type);
    EXPECT_EQ(reply.body, read_bytes(GOLDEN / c.golden));
  }
  EXPECT_EQ(server_->leftovers(), std::vector<std::string>{});
}

TEST_F(OpenAiApi, JsonAndTextCarryTheTranscript) {
  const std::string transcript = "Hello world. Hello world. Hello world. Hello world. Hello world.";
  for (const char* format : {"json", ""}) {
    SCOPED_TRACE(format);
    auto reply = *format ? transcribe(format) : server_->post(API, {file_part(recording_)});
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, (Json{{"text", transcript}}.dump()));
  }
  auto text = transcribe("text");
  ASSERT_EQ(text.status, 200u) << text.body;
  EXPECT_EQ(text.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(text.body, transcript + "\n");
}

TEST_F(OpenAiApi, VerboseJsonWordsAreThoseOfTranscribe) {
  auto native = server_->post("/transcribe", {file_part(recording_), field("word_timestamps", "true")});
  ASSERT_EQ(native.status, 200u) << native.body;
  const auto expected = Json::parse(native.body);
  Json expected_words = Json::array();
  for (const auto& segment : expected["segments"])
    for (const auto& word : segment["words"]) expected_words.push_back(word);
  ASSERT_EQ(expected_words.size(), 15u);

  auto reply = transcribe("verbose_json", {field("timestamp_granularities[]", "word"),
                                           field("timestamp_granularities[]", "segment")});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto body = Json::parse(reply.body);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"task", "language", "duration", "text", "segments", "words"}));
  EXPECT_EQ(body["words"], expected_words);
  EXPECT_EQ(body["text"], expected["full_text"]);
  EXPECT_EQ(body["duration"], expected["duration"]);
  ASSERT_EQ(body["segments"].size(), expected["segments"].size());
  for (std::size_t i = 0; i < body["segments"].size(); ++i) {
    const auto& s = body["segments"][i];
    EXPECT_EQ(s["id"], i);
    EXPECT_EQ(s["start"], expected["segments"][i]["start"]);
    EXPECT_EQ(s["end"], expected["segments"][i]["end"]);
    EXPECT_EQ(s["text"], expected["segments"][i]["text"]);
  }

  // Without word granularity there is no "words" key.
  auto segments_only = transcribe("verbose_json");
  ASSERT_EQ(segments_only.status, 200u) << segments_only.body;
  EXPECT_FALSE(Json::parse(segments_only.body).contains("words"));
}

TEST_F(OpenAiApi, DiarizedJsonLabelsEverySegment) {
  auto reply = transcribe("diarized_json");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto body = Json::parse(reply.body);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"task", "duration", "text", "segments"}));
  EXPECT_EQ(body["task"], "transcribe");
  ASSERT_EQ(body["segments"].size(), 5u) << reply.body;
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& s = body["segments"][i];
    EXPECT_EQ(keys_of(s), (std::vector<std::string>{"id", "start", "end", "text", "speaker", "type"}));
    EXPECT_EQ(s["id"], "seg_" + std::to_string(i));
    EXPECT_EQ(s["text"], "Hello world.");
    EXPECT_EQ(s["type"], "transcript.text.segment");
    EXPECT_EQ(s["speaker"].get<std::string>().rfind("Speaker ", 0), 0u);
  }
  EXPECT_EQ(server_->leftovers(), std::vector<std::string>{});
}

TEST_F(OpenAiApi, ModelListNamesTheTranscriptionModel) {
  auto reply = HttpClient(server_->port()).get("/v1/models");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  const auto body = Json::parse(reply.body);
  const auto created = std::filesystem::last_write_time(std::filesystem::path(ORVELLA_TEST_MODELS) /
                                                        "parakeet-tdt-0.6b-v3-onnx");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::file_clock::to_sys(created).time_since_epoch())
                           .count();
  EXPECT_EQ(body, Json::parse(R"({"object":"list","data":[{"id":"nvidia/parakeet-tdt-0.6b-v3-onnx","object":"model",)"
                              R"("created":)" + std::to_string(seconds) + R"(,"owned_by":"orvella"}]})"));
}

TEST_F(OpenAiApi, ErrorsInOpenAiShapeWithTheNativeStatus) {
  struct Case {
    const char* name;
    std::vector<FormPart> parts;
    unsigned status;
    std::string body;
  };
  const std::string not_audio(4096, '\x7f');
  const std::vector<Case> cases = {
      {"no file", {field("model", "whisper-1")}, 400,
       error_json("No file provided", "invalid_request_error", "file", "missing_file")},
      {"unknown format", {file_part(recording_), field("response_format", "docx")}, 400,
       error_json("Unsupported response_format 'docx': use json, text, srt, vtt, verbose_json or diarized_json",
                  "invalid_request_error", "response_format", "invalid_value")},
      {"unknown granularity", {file_part(recording_), field("timestamp_granularities[]", "phoneme")}, 400,
       error_json("Unsupported timestamp granularity 'phoneme': use segment or word", "invalid_request_error",
                  "timestamp_granularities[]", "invalid_value")},
      {"stream of subtitles", {file_part(recording_), field("stream", "true"), field("response_format", "srt")}, 400,
       error_json("Streaming is not supported for response_format 'srt': use json, text or diarized_json, or send "
                  "stream=false",
                  "invalid_request_error", "stream", "unsupported_value")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = server_->post(API, c.parts);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, c.body);
  }

  // Not audio: FFmpeg's failure, as /transcribe reports it.
  auto native = server_->post("/transcribe", {file_part(not_audio, "noise.bin")});
  auto reply = server_->post(API, {file_part(not_audio, "noise.bin")});
  EXPECT_EQ(native.status, 400u);
  EXPECT_EQ(reply.status, 400u);
  const auto native_message = Json::parse(native.body)["message"].get<std::string>();
  EXPECT_EQ(native_message.rfind("FFmpeg error: ", 0), 0u) << native_message;
  EXPECT_EQ(reply.body, error_json(native_message, "invalid_request_error", "file", "ffmpeg_error"));

  // Not a multipart form.
  auto json_post = HttpClient(server_->port()).post(API, R"({"model":"whisper-1"})", "application/json");
  EXPECT_EQ(json_post.status, 400u);
  EXPECT_EQ(json_post.body, error_json("Invalid `boundary` for `multipart/form-data` request", "invalid_request_error",
                                       std::nullopt, "invalid_multipart_form"));
  EXPECT_EQ(server_->leftovers(), std::vector<std::string>{});
}

TEST(OpenAiApiServer, ErrorsOfAServerWithoutFFmpegOrModels) {
  AudioFixtures audio;
  const auto clip = read_bytes(audio.wav("speech.wav", subtitle_recording()));
  {
    ModelServer server({.with_ffmpeg = false});
    ASSERT_TRUE(server.ready()) << server.errors();
    auto reply = server.post(API, {file_part(clip)});
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body, error_json("FFmpeg error: FFMPEG directory not found - audio conversion unavailable",
                                     "invalid_request_error", "file", "ffmpeg_error"));
  }
  ScratchDir transcription_only;
  link_models(transcription_only.path(), {"parakeet-tdt-0.6b-v3-onnx"});
  ModelServer no_diarization({.model_dir = transcription_only.path()});
  ASSERT_TRUE(no_diarization.ready()) << no_diarization.errors();
  auto diarized = no_diarization.post(API, {file_part(clip), field("response_format", "diarized_json")});
  EXPECT_EQ(diarized.status, 503u);
  EXPECT_EQ(diarized.body,
            error_json("Diarization error: Model not found at path: " +
                           (transcription_only.path() / "segmentation-3.0.onnx").string(),
                       "server_error", std::nullopt, "model_not_found"));

  ScratchDir empty;
  ModelServer no_models({.model_dir = empty.path()});
  ASSERT_TRUE(no_models.ready()) << no_models.errors();
  auto reply = no_models.post(API, {file_part(clip)});
  EXPECT_EQ(reply.status, 503u);
  const auto body = Json::parse(reply.body);
  EXPECT_EQ(body["error"]["type"], "server_error");
  EXPECT_EQ(body["error"]["code"], "model_load_error");
  EXPECT_EQ(body["error"]["message"].get<std::string>().rfind("Failed to load model: ", 0), 0u) << reply.body;
  const auto native = no_models.post("/transcribe", {file_part(clip)});
  EXPECT_EQ(native.status, 503u);
  EXPECT_EQ(Json::parse(native.body)["message"], body["error"]["message"]);
}

TEST(OpenAiApiServer, TranscriptionModelStaysLoadedBetweenCalls) {
  AudioFixtures audio;
  const auto clip = read_bytes(audio.wav("speech.wav", {.seconds = 1.0, .sample_bursts = {loud_encoder_frames(4, 3)}}));
  ModelServer server;
  ASSERT_TRUE(server.ready()) << server.errors();
  for (int call = 0; call < 3; ++call) {
    auto reply = server.post(API, {file_part(clip), field("model", "whisper-1")});
    ASSERT_EQ(reply.status, 200u) << reply.body;
  }
  auto engine = log_messages(server.log(), ENGINE);
  EXPECT_EQ(count_of(engine, "Using cached model (persist_model=true)"), 2u) << server.log();
  EXPECT_EQ(count_of(engine, "Unloading model after transcription to free memory"), 0u) << server.log();
  const auto handler = log_messages(server.log(), HANDLER);
  EXPECT_EQ(count_of(handler, "Transcription API request: speech.wav (" + std::to_string(clip.size()) +
                                  " bytes, model=whisper-1, response_format=json), answered by "
                                  "nvidia/parakeet-tdt-0.6b-v3-onnx"),
            3u)
      << server.log();

  // The native endpoint keeps its own rule: without persist_model it unloads.
  auto native = server.post("/transcribe", {file_part(clip)});
  ASSERT_EQ(native.status, 200u) << native.body;
  engine = log_messages(server.log(), ENGINE);
  EXPECT_EQ(count_of(engine, "Using cached model (persist_model=false)"), 1u) << server.log();
  EXPECT_EQ(count_of(engine, "Unloading model after transcription to free memory"), 1u) << server.log();
}

}  // namespace
}  // namespace orvella::testing
