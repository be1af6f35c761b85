// POST /inference on the real binary with the real ffmpeg and the generated
// models: a speaker-labelled transcript, parallel and sequential scheduling,
// which engine's failure is reported, and no upload left behind on any path.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/diarize_audio.h"
#include "tests/support/json_checks.h"
#include "tests/support/log_lines.h"
#include "tests/support/model_server.h"
#include "tests/support/scratch_dir.h"

namespace orvella::testing {
namespace {

using Json = nlohmann::ordered_json;

// Exercises POST /inference on a running server, checking the JSON answer, the handler's log lines
// and that no upload is left behind. Server adds an infer shortcut to ModelServer. Each test
// builds its own server, some with a scratch model directory holding only some models or without
// ffmpeg, so that one chosen engine fails. SetUp builds the recording with two_voices_in_turns(3)
// and skips the test when that returns nothing. The log checks compare whole messages and their
// positions, so both the wording and the order of the server's lines matter.
constexpr std::string_view HANDLER = "orvella::handlers::aio";
constexpr std::string_view DIARIZER = "orvella::diarizer::engine";
constexpr std::string_view TRANSCRIBER = "orvella::transcriber::engine";
// These are matched whole by count_of, so any change to the server's wording makes the counts drop
// to zero.
constexpr const char* PARALLEL_LINE = "Running transcription and diarization in parallel";
constexpr const char* SEQUENTIAL_LINE = "Running transcription and diarization sequentially";

class Server : public ModelServer {
 public:
  using ModelServer::ModelServer;
  // Sends the parts as a multipart form; the tests read status, body and headers from the reply.
  HttpReply infer(const std::vector<FormPart>& parts) { return post("/inference", parts); }
};


// "Speaker " and a number from 1 up.
bool is_speaker_label(const std::string& label) {
  const std::string prefix = "Speaker ";
  // Rejects a label without the prefix, with nothing after it, or with a leading zero: "Speaker",
  // "Speaker 0" and "Speaker 01" all return false.
  if (label.rfind(prefix, 0) != 0 || label.size() == prefix.size() || label[prefix.size()] == '0') return false;
  // Whatever follows the prefix must be digits only, so "Speaker 12" passes and "Speaker 1a"
  // fails.
  return label.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

std::size_t count_of(const std::vector<std::string>& messages, std::string_view message) {
  // Only exact matches are counted, so a message with extra text after it is not included.
  return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
}

// Where the first message equal to `message` (or starting with it, when
// `prefix`) stands among all of the server's lines; npos when absent.
std::size_t position_of(const std::vector<LogLine>& lines, std::string_view message, bool prefix = false) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // rfind(message, 0) == 0 is a starts-with test; without prefix, the message must be equal.
    if (prefix ? lines[i].message.rfind(message, 0) == 0 : lines[i].message == message) return i;
  }
  return std::string::npos;
}

class InferenceEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip happens before talk_ is set, so the test bodies never see an empty recording.
    auto recording = two_voices_in_turns(3);
    if (!recording) GTEST_SKIP() << "espeak-ng or sox is not available";
    talk_ = std::move(*recording);
  }
  Recording talk_;
};

TEST_F(InferenceEndpoint, TwoVoicesGiveALabelledTranscriptRunInParallel) {
  Server server;
  ASSERT_TRUE(server.ready()) << server.errors();
  auto reply = server.infer({audio_part(talk_)});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");

  const auto body = Json::parse(reply.body);
  // ordered_json keeps keys in the order they were written, so these comparisons also check key
  // order, not just which keys are present.
  EXPECT_EQ(keys_of(body),
            (std::vector<std::string>{"full_text", "segments", "language", "language_probability", "duration", "runtime"}));
  const auto& runtime = body["runtime"];
  EXPECT_EQ(keys_of(runtime), (std::vector<std::string>{"transcription", "diarization", "total_analysis_time",
                                                         "parallel_execution"}));
  EXPECT_EQ(keys_of(runtime["transcription"]),
            (std::vector<std::string>{"load_time", "transcription_time", "total_time", "model", "chunks"}));
  EXPECT_EQ(keys_of(runtime["diarization"]), (std::vector<std::string>{"total_time", "unique_speakers"}));
  EXPECT_EQ(runtime["parallel_execution"], true);
  EXPECT_EQ(runtime["diarization"]["unique_speakers"], 2);
  EXPECT_FALSE(body["full_text"].get<std::string>().empty());

  // At most two decimals, as written.
  const auto total_written = numbers_written_for(reply.body, "total_analysis_time");
  ASSERT_EQ(total_written.size(), 1u) << reply.body;
  // This is checked on the raw text, because parsing the number would lose how many decimals were
  // written; for example, 1.234 gives 3 and fails.
  EXPECT_LE(decimals_of(total_written[0]), 2u) << total_written[0];

  const auto& segments = body["segments"];
  ASSERT_FALSE(segments.empty()) << reply.body;
  std::vector<std::string> labels;
  for (const auto& s : segments) {
    SCOPED_TRACE(s.dump());
    // Without word timings each segment's one "word" is its sentence.
    EXPECT_EQ(keys_of(s), (std::vector<std::string>{"text", "start", "end", "speaker", "words"}));
    ASSERT_EQ(s["words"].size(), 1u);
    EXPECT_EQ(s["words"][0]["word"], s["text"]);
    const auto speaker = s["speaker"].get<std::string>();
    EXPECT_TRUE(is_speaker_label(speaker));
    labels.push_back(speaker);
  }
  // Both voices are heard somewhere in the transcript.
  std::sort(labels.begin(), labels.end());
  // Sorting first lets unique drop every duplicate; for example, [2, 1, 2] becomes [1, 2].
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"Speaker 1", "Speaker 2"}));

  const auto log = server.log();
  const auto handler = log_messages(log, HANDLER);
  // The expected line embeds the upload's byte count, so it must come from the same recording that
  // was sent.
  EXPECT_EQ(count_of(handler, "All-in-one processing: meeting.wav (" + std::to_string(talk_.wav().size()) +
                                  " bytes, persist_model=false, force_sequential=false)"),
            1u)
      << log;
  EXPECT_EQ(count_of(handler, PARALLEL_LINE), 1u) << log;
  EXPECT_EQ(count_of(handler, SEQUENTIAL_LINE), 0u) << log;
  EXPECT_EQ(server.leftovers(), std::vector<std::string>{});
}

TEST_F(InferenceEndpoint, ForceSequentialGivesTheSameTranscript) {
  Server server;
  ASSERT_TRUE(server.ready()) << server.errors();
  auto parallel = server.infer({audio_part(talk_)});
  ASSERT_EQ(parallel.status, 200u) << parallel.body;
  const auto expected = Json::parse(parallel.body);

  struct Case {
    const char* value;
    bool sequential;
  };
  // "yes", "1" and "TRUE" must select sequential runs, while "false" and an empty value keep the
  // parallel run.
  const Case cases[] = {{"yes", true}, {"1", true}, {"TRUE", true}, {"false", false}, {"", false}};
  std::size_t sequential_runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("force_sequential=") + c.value);
    auto reply = server.infer({audio_part(talk_), form_field("force_sequential", c.value)});
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const auto body = Json::parse(reply.body);
    EXPECT_EQ(body["full_text"], expected["full_text"]);
    EXPECT_EQ(body["segments"], expected["segments"]);
    EXPECT_EQ(body["runtime"]["diarization"]["unique_speakers"], expected["runtime"]["diarization"]["unique_speakers"]);
    EXPECT_EQ(body["runtime"]["parallel_execution"], !c.sequential);
    if (c.sequential) ++sequential_runs;
    // The server's log accumulates across the requests in this loop, so the expected count is the
    // running total of sequential cases so far.
    EXPECT_EQ(count_of(log_messages(server.log(), HANDLER), SEQUENTIAL_LINE), sequential_runs);
    EXPECT_EQ(server.leftovers(), std::vector<std::string>{});
  }
}

TEST_F(InferenceEndpoint, SequentialRunStopsAfterAFailedTranscription) {
  ScratchDir models;
  // Only the diarization models are linked, so loading the transcription model fails.
  link_models(models.path(), {"segmentation-3.0.onnx", "wespeaker-voxceleb-resnet34-LM.onnx"});
  Server server({.model_dir = models.path()});
  ASSERT_TRUE(server.ready()) << server.errors();
  auto reply = server.infer({audio_part(talk_), form_field("force_sequential", "1")});
  EXPECT_EQ(reply.status, 503u);
  const auto body = Json::parse(reply.body);
  EXPECT_EQ(body["error"], "Service Unavailable");
  const auto message = body["message"].get<std::string>();
  EXPECT_EQ(message.rfind("Transcription error: Failed to load model: ", 0), 0u) << message;

  const auto log = server.log();
  const auto lines = log_lines(log);
  const auto failed = position_of(lines, "All-in-one processing failed: " + message);
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_EQ(lines[failed].level, "ERROR");
  // No diarizer messages at all shows that the sequential run stopped before diarization started.
  EXPECT_EQ(log_messages(log, DIARIZER), std::vector<std::string>{}) << log;
  EXPECT_EQ(server.leftovers(), std::vector<std::string>{});
}

TEST_F(InferenceEndpoint, ParallelRunReportsTheDiarizationAfterTheTranscriptionFinished) {
  ScratchDir models;
  // Only the transcription model is linked, so diarization fails on the missing segmentation model
  // while transcription can still finish.
  link_models(models.path(), {"parakeet-tdt-0.6b-v3-onnx"});
  Server server({.model_dir = models.path()});
  ASSERT_TRUE(server.ready()) << server.errors();
  auto reply = server.infer({audio_part(talk_)});
  const std::string message =
      "Diarization error: Model not found at path: " + (models.path() / "segmentation-3.0.onnx").string();
  EXPECT_EQ(reply.status, 503u);
  EXPECT_EQ(reply.body, error_body("Service Unavailable", message));

  // The transcription ran to its end (its model unloaded) before the answer.
  const auto log = server.log();
  const auto lines = log_lines(log);
  const auto transcribed = position_of(lines, "Unloading model after transcription to free memory");
  const auto failed = position_of(lines, "All-in-one processing failed: " + message);
  ASSERT_NE(transcribed, std::string::npos) << log;
  ASSERT_NE(failed, std::string::npos) << log;
  // The transcriber's unload line must come before the failure line, which shows that the handler
  // waited for transcription before answering with the diarization error.
  EXPECT_LT(transcribed, failed) << log;
  EXPECT_EQ(lines[transcribed].target, TRANSCRIBER);
  EXPECT_EQ(server.leftovers(), std::vector<std::string>{});
}

TEST_F(InferenceEndpoint, WithoutFFmpegTheTranscriptionFailureIsReported) {
  // Both scheduling modes must give the same 400 body, with the transcription's failure named.
  for (const char* sequential : {"false", "true"}) {
    SCOPED_TRACE(std::string("force_sequential=") + sequential);
    Server server({.with_ffmpeg = false});
    ASSERT_TRUE(server.ready()) << server.errors();
    auto reply = server.infer({audio_part(talk_), form_field("force_sequential", sequential)});
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body, error_body("Bad Request",
                                     "Transcription error: FFmpeg error: FFMPEG directory not found - audio "
                                     "conversion unavailable"));
    EXPECT_EQ(server.leftovers(), std::vector<std::string>{});
  }
}

TEST_F(InferenceEndpoint, IntakeFailureLeavesNothingBehind) {
  Server server;
  ASSERT_TRUE(server.ready()) << server.errors();
  // The request has form fields but no file part, so it fails at intake before any engine runs.
  auto reply = server.infer({form_field("force_sequential", "1"), form_field("word_timestamps", "1")});
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.body, error_body("Bad Request", "No file provided"));
  // The conversion step cannot read this upload, so the check only requires the message to start
  // with the FFmpeg error prefix.
  auto unreadable = server.infer({{.name = "file", .filename = "noise.bin", .content = std::string(4096, '\x7f')}});
  EXPECT_EQ(unreadable.status, 400u);
  EXPECT_EQ(Json::parse(unreadable.body)["message"].get<std::string>().rfind("Transcription error: FFmpeg error: ", 0),
            0u)
      << unreadable.body;
  // This one check covers both failed requests, since neither may leave a stored upload behind.
  EXPECT_EQ(server.leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvella::testing
