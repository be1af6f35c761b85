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

#include <algorithm>
#include <chrono>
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

// Every OpenAI-shaped request in this file posts to this path.
constexpr const char* API = "/v1/audio/transcriptions";
// These log targets are filtered by log_messages to count the handler's and the engine's messages
// in the last test.
constexpr std::string_view HANDLER = "orvella::handlers::openai_transcriptions";
constexpr std::string_view ENGINE = "orvella::transcriber::engine";
// The srt and vtt bodies are compared byte for byte with the files in this directory.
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
  // 1280 samples make one 80 ms frame, which is 16 kHz. For example, loud_frame(20) starts at
  // 1280*20-640 = 24960 and spans samples 24960..26239, so it is centred on frame 20's first
  // sample at 1.6 s.
  return {.seconds = 12.0,
          .sample_bursts = {loud_encoder_frames(4, 6), loud_frame(20), loud_frame(61), loud_encoder_frames(110, 3),
                            loud_frame(125), loud_encoder_frames(140, 3)}};
}

// The file name can be overridden for the non-audio upload and for the overlong extension.
FormPart file_part(const std::string& content, std::string name = "speech.wav") {
  return {.name = "file", .filename = std::move(name), .content = content, .content_type = "audio/wav"};
}

// ordered_json keeps the keys in the order message, type, param, code, so dump() can be compared
// with the server's body as a string. An empty param or code becomes JSON null.
std::string error_json(std::string_view message, std::string_view type, std::optional<std::string> param,
                       std::optional<std::string> code) {
  Json error;
  error["message"] = message;
  error["type"] = type;
  error["param"] = param ? Json(*param) : Json(nullptr);
  error["code"] = code ? Json(*code) : Json(nullptr);
  return Json{{"error", error}}.dump();
}

// Only whole log messages that are exactly equal are counted.
std::size_t count_of(const std::vector<std::string>& messages, std::string_view message) {
  return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
}

// One server and one recording are shared by every test in the suite. The model the OpenAI
// endpoint keeps loaded therefore stays loaded from test to test, and several tests check that no
// leftovers remain.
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
  // Every request sends model=whisper-1 and the given response_format, with any extra fields
  // appended after the file.
  static HttpReply transcribe(const std::string& format, std::vector<FormPart> extra = {}) {
    std::vector<FormPart> parts = {file_part(recording_), form_field("model", "whisper-1"), form_field("response_format", format)};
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
  // After both subtitle formats, the server must hold no leftovers.
  EXPECT_EQ(server_->leftovers(), std::vector<std::string>{});
}

TEST_F(OpenAiApi, JsonAndTextCarryTheTranscript) {
  const std::string transcript = "Hello world. Hello world. Hello world. Hello world. Hello world.";
  for (const char* format : {"json", ""}) {
    SCOPED_TRACE(format);
    // The empty entry posts the file alone, with no model or response_format field, and must give
    // the same JSON body: json is the default.
    auto reply = *format ? transcribe(format) : server_->post(API, {file_part(recording_)});
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    // As OpenAI's answers: the billed length, in whole seconds rounded up.
    EXPECT_EQ(reply.body, R"({"text":")" + transcript + R"(","usage":{"type":"duration","seconds":12}})");
  }
  auto text = transcribe("text");
  ASSERT_EQ(text.status, 200u) << text.body;
  EXPECT_EQ(text.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(text.body, transcript + "\n");
}

TEST_F(OpenAiApi, VerboseJsonWordsAreThoseOfTranscribe) {
  // The native endpoint with word timestamps is the reference that the OpenAI words must equal.
  auto native = server_->post("/transcribe", {file_part(recording_), form_field("word_timestamps", "true")});
  ASSERT_EQ(native.status, 200u) << native.body;
  const auto expected = Json::parse(native.body);
  // OpenAI's word lists hold words only: the recognizer's "." entries stay out.
  Json expected_words = Json::array();
  for (const auto& segment : expected["segments"])
    for (const auto& word : segment["words"])
      if (word["word"] != ".") expected_words.push_back(word);
  // Five sentences of "Hello", "world" give ten words once the "." entries are dropped.
  ASSERT_EQ(expected_words.size(), 10u);

  auto reply = transcribe("verbose_json", {form_field("timestamp_granularities[]", "word"),
                                           form_field("timestamp_granularities[]", "segment")});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto body = Json::parse(reply.body);
  // keys_of checks the key order as well as the set of keys.
  EXPECT_EQ(keys_of(body),
            (std::vector<std::string>{"task", "language", "duration", "text", "segments", "words", "usage"}));
  EXPECT_EQ(body["words"], expected_words);
  EXPECT_EQ(body["text"], expected["full_text"]);
  // The recording's length, not the end of its last word.
  EXPECT_EQ(body["duration"], 12.0);
  // The native duration, 11.37, ends at the last word. The OpenAI duration is the full 12 s
  // recording.
  EXPECT_EQ(expected["duration"], 11.37);
  EXPECT_EQ(body["usage"], Json::parse(R"({"type":"duration","seconds":12})"));
  ASSERT_EQ(body["segments"].size(), expected["segments"].size());
  for (std::size_t i = 0; i < body["segments"].size(); ++i) {
    const auto& s = body["segments"][i];
    // Segment ids are integers here, unlike the "seg_N" strings of diarized_json.
    EXPECT_EQ(s["id"], i);
    EXPECT_EQ(s["start"], expected["segments"][i]["start"]);
    EXPECT_EQ(s["end"], expected["segments"][i]["end"]);
    // Whisper's segment texts start with a space, so that joined they read as the transcript.
    EXPECT_EQ(s["text"], " " + expected["segments"][i]["text"].get<std::string>());
  }

  // Without word granularity there is no "words" key.
  auto segments_only = transcribe("verbose_json");
  ASSERT_EQ(segments_only.status, 200u) << segments_only.body;
  EXPECT_FALSE(Json::parse(segments_only.body).contains("words"));
}

// One segment per "Hello world." sentence, each labelled with a speaker and with OpenAI's segment
// type.
TEST_F(OpenAiApi, DiarizedJsonLabelsEverySegment) {
  auto reply = transcribe("diarized_json");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto body = Json::parse(reply.body);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"task", "duration", "text", "segments", "usage"}));
  EXPECT_EQ(body["task"], "transcribe");
  EXPECT_EQ(body["duration"], 12.0);
  EXPECT_EQ(body["usage"], Json::parse(R"({"type":"duration","seconds":12})"));
  ASSERT_EQ(body["segments"].size(), 5u) << reply.body;
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& s = body["segments"][i];
    EXPECT_EQ(keys_of(s), (std::vector<std::string>{"id", "start", "end", "text", "speaker", "type"}));
    EXPECT_EQ(s["id"], "seg_" + std::to_string(i));
    EXPECT_EQ(s["text"], "Hello world.");
    EXPECT_EQ(s["type"], "transcript.text.segment");
    // Anonymous speakers are letters, as OpenAI names them, from "A" for the first heard.
    const auto speaker = s["speaker"].get<std::string>();
    EXPECT_FALSE(speaker.empty());
    EXPECT_TRUE(std::all_of(speaker.begin(), speaker.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) << speaker;
  }
  // The first segment's speaker is always "A"; later ones only need to be upper-case letters.
  EXPECT_EQ(body["segments"][0]["speaker"], "A");
  EXPECT_EQ(server_->leftovers(), std::vector<std::string>{});
}

TEST_F(OpenAiApi, ModelListNamesTheTranscriptionModel) {
  auto reply = HttpClient(server_->port()).get("/v1/models");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  const auto body = Json::parse(reply.body);
  // "created" is the model directory's modification time. file_clock::to_sys converts it to system
  // time so it can be read as Unix seconds.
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
  // 4096 bytes of 0x7f, which ffmpeg cannot decode as audio.
  const std::string not_audio(4096, '\x7f');
  const std::vector<Case> cases = {
      {"no file", {form_field("model", "whisper-1")}, 400,
       error_json("No file provided", "invalid_request_error", "file", "missing_file")},
      {"unknown format", {file_part(recording_), form_field("response_format", "docx")}, 400,
       error_json("Unsupported response_format 'docx': use json, text, srt, vtt, verbose_json or diarized_json",
                  "invalid_request_error", "response_format", "invalid_value")},
      {"unknown granularity", {file_part(recording_), form_field("timestamp_granularities[]", "phoneme")}, 400,
       error_json("Unsupported timestamp granularity 'phoneme': use segment or word", "invalid_request_error",
                  "timestamp_granularities[]", "invalid_value")},
      {"stream of subtitles", {file_part(recording_), form_field("stream", "true"), form_field("response_format", "srt")}, 400,
       error_json("Streaming is not supported for response_format 'srt': use json, text or diarized_json, or send "
                  "stream=false",
                  "invalid_request_error", "stream", "unsupported_value")},
  };
  // Each case must return JSON with the status and error body given in its table entry.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = server_->post(API, c.parts);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, c.body);
  }

  // Not audio: FFmpeg's failure, as /transcribe reports it.
  auto native = server_->post("/transcribe", {file_part(not_audio, "noise.bin")});
  // The same bytes go to both endpoints so the OpenAI body can reuse the native message verbatim.
  auto reply = server_->post(API, {file_part(not_audio, "noise.bin")});
  EXPECT_EQ(native.status, 400u);
  EXPECT_EQ(reply.status, 400u);
  const auto native_message = Json::parse(native.body)["message"].get<std::string>();
  // rfind(prefix, 0) == 0 is a starts-with test.
  EXPECT_EQ(native_message.rfind("FFmpeg error: ", 0), 0u) << native_message;
  EXPECT_EQ(reply.body, error_json(native_message, "invalid_request_error", "file", "ffmpeg_error"));

  // Not a multipart form.
  auto json_post = HttpClient(server_->port()).post(API, R"({"model":"whisper-1"})", "application/json");
  // A JSON body on the multipart endpoint is a 400 whose param is null, since no single field is
  // at fault.
  EXPECT_EQ(json_post.status, 400u);
  EXPECT_EQ(json_post.body, error_json("Invalid `boundary` for `multipart/form-data` request", "invalid_request_error",
                                       std::nullopt, "invalid_multipart_form"));
  EXPECT_EQ(server_->leftovers(), std::vector<std::string>{});
}

TEST_F(OpenAiApi, OneModelRetrievedByItsId) {
  HttpClient client(server_->port());
  const auto listed = Json::parse(client.get("/v1/models").body)["data"][0];
  // A percent-encoded slash, in either case and with or without a query string, and a raw slash
  // all select the same model entry.
  for (const char* path : {"/v1/models/nvidia%2Fparakeet-tdt-0.6b-v3-onnx", "/v1/models/nvidia/parakeet-tdt-0.6b-v3-onnx",
                           "/v1/models/nvidia%2fparakeet-tdt-0.6b-v3-onnx?x=1"}) {
    const auto reply = client.get(path);
    EXPECT_EQ(reply.status, 200u) << path;
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(Json::parse(reply.body), listed) << path;
  }
  // OpenAI's model names, which transcription requests name, under the name asked.
  for (const char* alias : {"whisper-1", "gpt-4o-transcribe", "gpt-4o-mini-transcribe", "gpt-4o-transcribe-diarize"}) {
    const auto reply = client.get(std::string("/v1/models/") + alias);
    EXPECT_EQ(reply.status, 200u) << alias;
    auto expected = listed;
    expected["id"] = alias;
    EXPECT_EQ(Json::parse(reply.body), expected) << alias;
  }
  struct Case {
    const char* path;
    const char* shown;
  };
  // The name shown in the error is decoded: "a%22b" becomes a"b, which error_json escapes. The
  // incomplete escape "nvidia%2" is shown as it is, and an empty name is shown as ''.
  for (const auto& c : {Case{"/v1/models/whisper-2", "whisper-2"}, Case{"/v1/models/", ""},
                        Case{"/v1/models/nvidia%2", "nvidia%2"}, Case{"/v1/models/a%22b", "a\"b"}}) {
    const auto reply = client.get(c.path);
    EXPECT_EQ(reply.status, 404u) << c.path;
    EXPECT_EQ(reply.body, error_json(std::string("The model '") + c.shown + "' does not exist", "invalid_request_error",
                                     "model", "model_not_found"))
        << c.path;
  }
}

TEST_F(OpenAiApi, UnknownPathsWrongMethodsAndTranslationsInOpenAiShape) {
  HttpClient client(server_->port());
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    std::string body;
    const char* allow;
  };
  // The query string is left out of the "Invalid URL" message. Only the 405 cases expect an Allow
  // value: the methods that path accepts.
  const Case cases[] = {
      {"GET", "/v1/embeddings", 404, error_json("Invalid URL (GET /v1/embeddings)", "invalid_request_error",
                                                 std::nullopt, "unknown_url"), ""},
      {"POST", "/v1/chat/completions?x=1", 404,
       error_json("Invalid URL (POST /v1/chat/completions)", "invalid_request_error", std::nullopt, "unknown_url"), ""},
      {"GET", "/v1", 404, error_json("Invalid URL (GET /v1)", "invalid_request_error", std::nullopt, "unknown_url"), ""},
      {"GET", "/v1/audio/transcriptions", 405,
       error_json("Method not allowed (GET /v1/audio/transcriptions)", "invalid_request_error", std::nullopt,
                  "method_not_allowed"),
       "POST"},
      {"DELETE", "/v1/models", 405,
       error_json("Method not allowed (DELETE /v1/models)", "invalid_request_error", std::nullopt,
                  "method_not_allowed"),
       "GET,HEAD"},
      {"POST", "/v1/audio/translations", 400,
       error_json("Translation is not supported by this model: it transcribes speech in the language spoken; use "
                  "/v1/audio/transcriptions",
                  "invalid_request_error", "model", "unsupported_operation"),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // POSTs carry a small JSON body; other methods send none.
    const auto reply = client.request(c.method, c.target, c.method == std::string("POST") ? "{}" : "",
                                      c.method == std::string("POST") ? "application/json" : "");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("Allow"), c.allow);
  }
  // Outside /v1 the native answers stay as they were.
  EXPECT_EQ(client.get("/v2/models").body, R"({"error":"Not Found","message":"The requested endpoint does not exist"})");
  // The native endpoint's 405 has an empty body.
  const auto native_405 = client.get("/transcribe");
  EXPECT_EQ(native_405.status, 405u);
  EXPECT_EQ(native_405.body, "");
}

TEST(OpenAiApiServer, ErrorsOfAServerWithoutFFmpegOrModels) {
  AudioFixtures audio;
  const auto clip = read_bytes(audio.wav("speech.wav", subtitle_recording()));
  {
    // Without ffmpeg, the failure is reported as the server's: 503 and server_error for every
    // response format tried.
    ModelServer server({.with_ffmpeg = false});
    ASSERT_TRUE(server.ready()) << server.errors();
    // The server's fault, not the upload's: a 5xx server_error.
    auto reply = server.post(API, {file_part(clip)});
    EXPECT_EQ(reply.status, 503u);
    EXPECT_EQ(reply.body, error_json("FFmpeg error: FFMPEG directory not found - audio conversion unavailable",
                                     "server_error", std::nullopt, "ffmpeg_unavailable"));
    for (const auto& format : {"diarized_json", "verbose_json"}) {
      auto other = server.post(API, {file_part(clip), form_field("response_format", format)});
      EXPECT_EQ(other.status, 503u) << format;
      EXPECT_EQ(Json::parse(other.body)["error"]["type"], "server_error") << format;
    }
  }
  ScratchDir transcription_only;
  // Only the transcription model is linked, so diarized_json fails, naming the missing
  // segmentation model's path.
  link_models(transcription_only.path(), {"parakeet-tdt-0.6b-v3-onnx"});
  ModelServer no_diarization({.model_dir = transcription_only.path()});
  ASSERT_TRUE(no_diarization.ready()) << no_diarization.errors();
  auto diarized = no_diarization.post(API, {file_part(clip), form_field("response_format", "diarized_json")});
  EXPECT_EQ(diarized.status, 503u);
  EXPECT_EQ(diarized.body,
            error_json("Diarization error: Model not found at path: " +
                           (transcription_only.path() / "segmentation-3.0.onnx").string(),
                       "server_error", std::nullopt, "model_not_found"));

  ScratchDir empty;
  // With an empty model directory, the OpenAI endpoint and /transcribe both answer 503 with the
  // same load-failure message.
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

// Each way the upload itself can fail keeps the native status, has a code of
// its own, and ends the connection where the native endpoints do: an upload
// over the limit and a stalled body are not drained.
TEST(OpenAiApiServer, UploadFailuresKeepTheirStatusCodeAndClose) {
  // The limits are a 65536-byte upload and a 1-second idle timeout, small enough for each case to
  // trip quickly.
  ModelServer server({.extra_args = {"--max-upload-bytes", "65536", "--idle-timeout", "1"}});
  ASSERT_TRUE(server.ready()) << server.errors();
  // Builds only the request head with the given Content-Length; each case appends as much body as
  // it sends.
  const auto request = [](const MultipartBody& form, std::size_t length, std::string_view extra_headers = "") {
    return std::string("POST ") + API + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + form.content_type() +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n" + std::string(extra_headers) + "\r\n";
  };
  const auto big = multipart_body({file_part(std::string(100000, 'a'))});
  // "speech." followed by 300 'a' gives an extension of 300 bytes, over the 200-byte limit.
  const auto bad_name = multipart_body({file_part("RIFF", "speech." + std::string(300, 'a'))});
  // 4096 bytes are announced, but only 1000 are sent, so the server waits until the idle timeout
  // gives a 408.
  const auto stalled = multipart_body({file_part(std::string(4096, 'a'))});
  struct Case {
    const char* name;
    std::string bytes;
    const char* status_line;
    std::string body;
  };
  const Case cases[] = {
      {"over the limit", request(big, big.body.size()) + big.body, "HTTP/1.1 413 Payload Too Large\r\n",
       error_json("Upload larger than the limit of 65536 bytes", "invalid_request_error", "file", "upload_too_large")},
      {"stalled body", request(stalled, stalled.body.size()) + stalled.body.substr(0, 1000),
       "HTTP/1.1 408 Request Timeout\r\n",
       error_json("no request data received for 1 seconds", "invalid_request_error", std::nullopt,
                  "request_timeout")},
      {"file name that cannot name a file", request(bad_name, bad_name.body.size(), "Connection: close\r\n") + bad_name.body,
       "HTTP/1.1 400 Bad Request\r\n",
       error_json("Invalid file name: its extension must be at most 200 bytes long and contain no NUL byte",
                  "invalid_request_error", "file", "invalid_file_name")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    // Read until the server closes the connection.
    const auto received = raw_exchange(server.port(), c.bytes, std::chrono::seconds(10));
    // raw_exchange waits up to 10 s, so a connection the server left open shows up as taking at
    // least 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "the connection stayed open";
    EXPECT_EQ(received.rfind(c.status_line, 0), 0u) << received.substr(0, 300);
    EXPECT_NE(received.find("Connection: close\r\n"), std::string::npos) << received.substr(0, 300);
    // The body is whatever follows the first blank line after the headers.
    const auto body_at = received.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << received;
    EXPECT_EQ(received.substr(body_at + 4), c.body);
  }
  EXPECT_EQ(server.leftovers(), std::vector<std::string>{});
}

TEST(OpenAiApiServer, TranscriptionModelStaysLoadedBetweenCalls) {
  AudioFixtures audio;
  const auto clip = read_bytes(audio.wav("speech.wav", {.seconds = 1.0, .sample_bursts = {loud_encoder_frames(4, 3)}}));
  ModelServer server;
  ASSERT_TRUE(server.ready()) << server.errors();
  // Three calls to the OpenAI endpoint: the model is loaded by the first, reused by the other two,
  // and never unloaded.
  for (int call = 0; call < 3; ++call) {
    auto reply = server.post(API, {file_part(clip), form_field("model", "whisper-1")});
    ASSERT_EQ(reply.status, 200u) << reply.body;
  }
  auto engine = log_messages(server.log(), ENGINE);
  EXPECT_EQ(count_of(engine, "Using cached model (persist_model=true)"), 2u) << server.log();
  EXPECT_EQ(count_of(engine, "Unloading model after transcription to free memory"), 0u) << server.log();
  const auto handler = log_messages(server.log(), HANDLER);
  // Every call logs its file, its size in bytes, the model asked for, the format and the model
  // that answered.
  EXPECT_EQ(count_of(handler, "Transcription API request: speech.wav (" + std::to_string(clip.size()) +
                                  " bytes, model=whisper-1, response_format=json), answered by "
                                  "nvidia/parakeet-tdt-0.6b-v3-onnx"),
            3u)
      << server.log();

  // The native endpoint keeps its own rule: without persist_model it unloads.
  auto native = server.post("/transcribe", {file_part(clip)});
  // The fourth call reuses the model still loaded from the OpenAI calls, then unloads it.
  ASSERT_EQ(native.status, 200u) << native.body;
  engine = log_messages(server.log(), ENGINE);
  EXPECT_EQ(count_of(engine, "Using cached model (persist_model=false)"), 1u) << server.log();
  EXPECT_EQ(count_of(engine, "Unloading model after transcription to free memory"), 1u) << server.log();
}

}  // namespace
}  // namespace orvella::testing
