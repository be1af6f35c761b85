// POST /transcribe error answers and upload intake, as a client sees them:
// each failure's status, body and log line, and the form shapes the intake
// accepts or refuses.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/blackbox/transcribe_support.h"

namespace orvella::testing {
namespace {

using json = nlohmann::json;

// Target name of the engine's log lines, used to pick out the name under which the engine reads an
// upload.
constexpr std::string_view ENGINE = "orvella::transcriber::engine";
// Target name of the handler's log lines, used both by handler_errors and to check the single
// "Transcribing file" line.
constexpr std::string_view HANDLER = "orvella::handlers::transcribe";
// Plain-text body expected both for a non-multipart content type and for a multipart type that
// lacks a boundary.
const std::string BOUNDARY_MESSAGE = "Invalid `boundary` for `multipart/form-data` request";

// The handler's ERROR lines in a piece of log, each without its request id
// (and each must have one).
std::vector<std::string> handler_errors(const std::string& log) {
  // A line counts when it carries " <HANDLER>: " and "ERROR " appears before that marker; a line
  // with no "ERROR " gives npos, which is above any position, so it is skipped too.
  std::vector<std::string> errors;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(" " + std::string(HANDLER) + ": ");
    if (at == std::string::npos || line.find("ERROR ") > at) continue;
    std::string id;
    // Adding the size plus 3 skips the leading space, ": " and the target name, so only the
    // message is passed to strip_request_id, which writes the id it removes into id.
    errors.emplace_back(strip_request_id(std::string_view(line).substr(at + HANDLER.size() + 3), &id));
    EXPECT_FALSE(id.empty()) << line;
  }
  return errors;
}

// One server and one clip are shared by every test of the suite, built once in SetUpTestSuite;
// tests that need other settings start their own servers beside it.
class TranscribeErrors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    audio_ = std::make_unique<AudioFixtures>();
    clip_ = read_bytes(audio_->wav("clip.wav", two_sentences()));
    server_ = std::make_unique<TranscribeServer>();
    ASSERT_TRUE(server_->ready()) << server_->process().stderr_text();
  }
  static void TearDownTestSuite() {
    // The server is stopped before the audio fixtures are dropped, the reverse of the setup order.
    server_.reset();
    audio_.reset();
  }

  static std::unique_ptr<AudioFixtures> audio_;
  static std::string clip_;
  static std::unique_ptr<TranscribeServer> server_;
};
// Static data members declared in the class need these definitions outside it.
std::unique_ptr<AudioFixtures> TranscribeErrors::audio_;
std::string TranscribeErrors::clip_;
std::unique_ptr<TranscribeServer> TranscribeErrors::server_;

struct ErrorCase {
  std::string name;
  // Not owned; points at the shared server or at one that lives only inside the test.
  TranscribeServer* server;
  std::string body;
  std::string content_type;
  unsigned status;
  std::string reason;          // "error" of the JSON body; "" for the plain-text answer
  std::string message;         // the whole message, or its beginning when message_is_prefix
  bool message_is_prefix = false;
  // When false, the request must be refused before the engine: no handler ERROR line and no
  // "Transcribing file" line.
  bool engine_failure = true;  // the handler logs "Transcription failed: <message>"
};

TEST_F(TranscribeErrors, FailuresAnswerWithTheirStatusAndMessage) {
  // Three extra servers, each breaking one step: no FFmpeg, a model directory without the
  // recognizer, and an audio limit shorter than the one-second clip.
  TranscribeServer no_ffmpeg({.with_ffmpeg = false});
  ScratchDir empty_models;
  TranscribeServer no_model({.model_dir = empty_models.path()});
  TranscribeServer limited({.extra_args = {"--max-audio-seconds", "0.5"}});
  ASSERT_TRUE(no_ffmpeg.ready()) << no_ffmpeg.process().stderr_text();
  ASSERT_TRUE(no_model.ready()) << no_model.process().stderr_text();
  ASSERT_TRUE(limited.ready()) << limited.process().stderr_text();

  const auto form = [](std::vector<FormPart> parts) { return multipart_body(parts); };
  const auto clip_form = form({file_part("clip.wav", clip_)});
  // The model-load failure message has to name this path, which is checked after the table.
  const std::string recognizer_dir = (empty_models.path() / "parakeet-tdt-0.6b-v3-onnx").string();

  // Cases that set only message_is_prefix to true leave engine_failure at its default true; the
  // intake refusals set both flags to false.
  const ErrorCase cases[] = {
      {"server without FFmpeg", &no_ffmpeg, clip_form.body, clip_form.content_type(), 400, "Bad Request",
       "FFmpeg error: FFMPEG directory not found - audio conversion unavailable"},
      {"model directory without the model", &no_model, clip_form.body, clip_form.content_type(), 503,
       "Service Unavailable", "Failed to load model: ", true},
      {"upload that is not audio", server_.get(), form({file_part("notes.txt", "just some words\n")}).body,
       clip_form.content_type(), 400, "Bad Request", "FFmpeg error: ", true},
      // The clip lasts one second.
      {"audio over --max-audio-seconds", &limited, clip_form.body, clip_form.content_type(), 400, "Bad Request",
       "Failed to load audio: audio is longer than the limit of 0.5 seconds (--max-audio-seconds)"},
      {"JSON body", server_.get(), R"({"file":"clip.wav"})", "application/json", 400, "", BOUNDARY_MESSAGE, false,
       false},
      {"multipart type without a boundary", server_.get(), clip_form.body, "multipart/form-data", 400, "",
       BOUNDARY_MESSAGE, false, false},
      {"options only", server_.get(), form({form_field("persist_model", "true")}).body, clip_form.content_type(), 400,
       "Bad Request", "No file provided", false, false},
      {"empty form", server_.get(), form({}).body, clip_form.content_type(), 400, "Bad Request", "No file provided",
       false, false},
      {"file under another name", server_.get(), form({{.name = "audio", .filename = "clip.wav", .content = clip_}}).body,
       clip_form.content_type(), 400, "Bad Request", "No file provided", false, false},
      // The form is complete at the HTTP level but ends inside the file part.
      {"form cut off inside the file part", server_.get(), clip_form.body.substr(0, clip_form.body.size() / 2),
       clip_form.content_type(), 400, "Bad Request",
       "Failed to read file: multipart body ended before its closing boundary", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [reply, log] = c.server->post_raw(c.body, c.content_type);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    std::string message;
    // An empty reason stands for the plain-text answer, whose whole body is the message.
    if (c.reason.empty()) {
      EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
      message = reply.body;
    } else {
      EXPECT_EQ(reply.header("Content-Type"), "application/json");
      const auto body = json::parse(reply.body);
      ASSERT_EQ(body.size(), 2u) << reply.body;
      // The raw text is compared as well as the parsed object, because parsing would not show
      // whether "error" comes before "message".
      EXPECT_EQ(reply.body.rfind(R"({"error":")" + c.reason + R"(","message":")", 0), 0u) << reply.body;
      message = body["message"];
    }
    if (c.message_is_prefix) {
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    if (c.engine_failure) {
      // An engine failure gives exactly one handler ERROR line, and it repeats the message the
      // client received.
      EXPECT_EQ(handler_errors(log), std::vector<std::string>{"Transcription failed: " + message}) << log;
    } else {
      EXPECT_EQ(handler_errors(log), std::vector<std::string>{}) << log;
      EXPECT_EQ(log.find("Transcribing file"), std::string::npos) << log;
    }
  }
  // The failing model load names the recognizer's directory.
  auto missing = no_model.transcribe({file_part("clip.wav", clip_)});
  // The prefix case above checks only the beginning of the message, so a second request checks
  // that the recognizer directory appears in it.
  EXPECT_NE(missing.reply.body.find("(path: " + recognizer_dir + ")"), std::string::npos) << missing.reply.body;
}

// Empty input may give either an empty transcript or an error answer; whichever it is, the process
// must keep running and /health must still answer 200.
TEST_F(TranscribeErrors, EmptyAudioEndsInAnOrderlyAnswer) {
  struct Case {
    std::string name;
    std::string content;
  };
  const Case cases[] = {
      {"empty file part", ""},
      {"WAV header without samples", read_bytes(audio_->silence("no_samples.wav", 0.0))},
      {"WAV header cut short", read_bytes(audio_->silence("short.wav", 0.5)).substr(0, 30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [reply, log] = server_->transcribe({file_part("upload.wav", c.content)});
    // Any status in the 4xx or 5xx range is accepted, together with 200.
    EXPECT_TRUE(reply.status == 200 || (reply.status >= 400 && reply.status < 600)) << reply.status;
    const auto body = json::parse(reply.body);
    if (reply.status == 200) {
      EXPECT_TRUE(body["segments"].empty()) << reply.body;
      EXPECT_EQ(body["duration"], 0.0);
    } else {
      EXPECT_EQ(body.size(), 2u) << reply.body;
      // An error answer must come with exactly one handler line carrying the same message.
      EXPECT_EQ(handler_errors(log), std::vector<std::string>{"Transcription failed: " + body["message"].get<std::string>()});
    }
    EXPECT_TRUE(server_->process().running());
  }
  EXPECT_EQ(HttpClient(server_->port()).get("/health").status, 200);
}

// The intake as seen end to end: what the handler logs, the name the engine
// reads the upload under, and the answer.
struct IntakeCase {
  std::string name;
  // Every body uses one shared boundary, so the content type of an empty form, sent at the post
  // below, fits all of them.
  std::string body;  // a complete multipart body with DEFAULT_BOUNDARY
  std::string logged;                     // "Transcribing file: ..." message
  // When set, the engine's log must show the temporary file ending in this suffix; std::nullopt
  // skips that check.
  std::optional<std::string> upload_suffix{};  // of the file the engine reads, when checked
  // Selects which expected answer form, with or without word timestamps, the reply must equal.
  bool word_timestamps = false;
};

TEST_F(TranscribeErrors, IntakeAcceptsTheseForms) {
  const std::string size = std::to_string(clip_.size());
  const auto form = [](std::vector<FormPart> parts) { return multipart_body(parts).body; };
  const auto full = form({file_part("clip.wav", clip_), form_field("persist_model", "yes")});
  // Cut inside the option part that follows the file: the file is complete,
  // and the option that broke off keeps its default.
  const auto cut_after_file = full.substr(0, full.rfind("yes\r\n") + 2);

  // The expected lines show the rules: options are read without regard to case ("TRUE", "On"); "
  // true" with a leading space reads as false; a file part without a name becomes audio.wav; and
  // the suffix is the last extension in its original case.
  const IntakeCase cases[] = {
      {"upper-case extension", form({file_part("talk.MP3", clip_)}),
       "Transcribing file: talk.MP3 (" + size + " bytes, persist_model=false)", ".MP3"},
      {"file part without a file name", form({{.name = "file", .content = clip_}}),
       "Transcribing file: audio.wav (" + size + " bytes, persist_model=false)", ".wav"},
      {"file name with a path and two dots", form({file_part("../dir/archive.tar.gz", clip_)}),
       "Transcribing file: ../dir/archive.tar.gz (" + size + " bytes, persist_model=false)", ".gz"},
      {"options after the file part",
       form({file_part("clip.wav", clip_), form_field("word_timestamps", "TRUE"), form_field("persist_model", "On")}),
       "Transcribing file: clip.wav (" + size + " bytes, persist_model=true)", std::nullopt, true},
      {"an option sent twice: the later one decides",
       form({form_field("persist_model", "1"), file_part("clip.wav", clip_), form_field("persist_model", " true")}),
       "Transcribing file: clip.wav (" + size + " bytes, persist_model=false)"},
      {"two file parts: the second wins",
       form({file_part("first.txt", "not audio at all"), file_part("second.wav", clip_)}),
       "Transcribing file: second.wav (" + size + " bytes, persist_model=false)"},
      {"unknown fields are skipped",
       form({form_field("language", "de"), file_part("clip.wav", clip_), form_field("force_sequential", "true")}),
       "Transcribing file: clip.wav (" + size + " bytes, persist_model=false)"},
      {"form cut off after the file part", cut_after_file,
       "Transcribing file: clip.wav (" + size + " bytes, persist_model=false)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [reply, log] = server_->post_raw(c.body, multipart_body({}).content_type());
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(mask_timings(reply.body), two_sentences_answer(c.word_timestamps));
    // The handler logs one message per request, the "Transcribing file" line with the file name,
    // size and persist_model.
    EXPECT_EQ(log_messages(log, HANDLER), std::vector<std::string>{c.logged}) << log;
    if (c.upload_suffix) {
      // The raw string ends in a backslash, so the leading dot of the suffix is matched literally;
      // the six characters after ".tmp" are the random part of the temporary name.
      const std::regex read_as("Audio already in correct format: " + server_->temp_dir().string() +
                               R"(/\.tmp[A-Za-z0-9]{6}\)" + *c.upload_suffix);
      const auto messages = log_messages(log, ENGINE);
      EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                              [&](const std::string& m) { return std::regex_match(m, read_as); }))
          << log;
    }
  }
}

TEST_F(TranscribeErrors, ConnectionLostInsideTheFilePart) {
  const auto form = multipart_body({file_part("clip.wav", clip_)});
  // The request is written by hand, so Content-Length can announce the whole form while only half
  // of it is sent.
  const std::string head = "POST /transcribe HTTP/1.1\r\nHost: x\r\nContent-Type: " + form.content_type() +
                           "\r\nContent-Length: " + std::to_string(form.body.size()) + "\r\n\r\n";
  // half_close ends the client's sending side, so the server meets the end of the connection
  // inside the file part rather than waiting for the missing bytes.
  const auto received = raw_exchange(server_->port(), head + form.body.substr(0, form.body.size() / 2),
                                     std::chrono::seconds(30), 1 << 20, /*half_close=*/true);
  // Unlike the table case, where Content-Length matched the cut body, here the connection ends
  // early; the answer must still be a JSON 400 that begins "Failed to read file: ".
  EXPECT_EQ(received.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << received;
  EXPECT_NE(received.find(R"({"error":"Bad Request","message":"Failed to read file: )"), std::string::npos)
      << received;
  // The server must keep serving new connections after the broken one.
  EXPECT_EQ(HttpClient(server_->port()).get("/health").status, 200);
}

}  // namespace
}  // namespace orvella::testing
