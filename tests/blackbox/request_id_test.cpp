// Request ids on the real binary: a client's well-formed X-Request-Id is
// returned as sent, anything else is replaced by a generated one, every
// answer carries one (errors, refusals and malformed requests included), and
// every log line a request causes, down to the engines', ends with it.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/audio_fixtures.h"
#include "tests/support/http_client.h"
#include "tests/support/log_line.h"
#include "tests/support/model_server.h"
#include "tests/support/server_process.h"

namespace orvella::testing {
namespace {

bool looks_generated(const std::string& id) {
  // 16 hexadecimal digits, a dash, a hexadecimal counter.
  if (id.size() < 18 || id[16] != '-') return false;
  return id.find_first_not_of("0123456789abcdef-") == std::string::npos;
}

TEST(RequestId, AClientsIdIsKeptWhenWellFormed) {
  ServerProcess server({.args = {"--host", "127.0.0.1", "-d", ORVELLA_TEST_MODELS}});
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  struct Case {
    std::string sent;
    bool kept;
  };
  const Case cases[] = {
      {"abc-123_X.y", true},
      {std::string(64, 'a'), true},
      {"0", true},
      {std::string(65, 'a'), false},
      {"has space", false},
      {"quote\"d", false},
      {"new\\nline", false},
      {"semi;colon", false},
      {"caf\xc3\xa9", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    const auto reply = HttpClient(server.port()).request("GET", "/health", {}, {}, {{"X-Request-Id", c.sent}});
    ASSERT_EQ(reply.status, 200u);
    const auto id = reply.header("X-Request-Id");
    if (c.kept) EXPECT_EQ(id, c.sent);
    else EXPECT_TRUE(looks_generated(id)) << id;
  }
}

TEST(RequestId, EveryAnswerCarriesOne) {
  ServerProcess server({.args = {"--host", "127.0.0.1", "-d", ORVELLA_TEST_MODELS, "--api-key", "k"}});
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
  };
  std::set<std::string> ids;
  for (const auto& c : {Case{"GET", "/health", 200}, Case{"HEAD", "/", 200}, Case{"GET", "/v1/models", 401},
                        Case{"POST", "/health", 405}, Case{"GET", "/nowhere", 401}, Case{"GET", "/ui", 200}}) {
    const auto reply = HttpClient(server.port()).request(c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    const auto id = reply.header("X-Request-Id");
    EXPECT_TRUE(looks_generated(id)) << c.target << ": " << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 6u);  // all different

  // Also on a kept-alive connection, request after request.
  HttpClient keep(server.port(), {.keep_alive = true});
  const auto a = keep.get("/health").header("X-Request-Id");
  const auto b = keep.get("/health").header("X-Request-Id");
  EXPECT_NE(a, b);
  EXPECT_EQ(keep.connections_opened(), 1);

  // And on the answer to a request that cannot be parsed.
  const auto raw = raw_exchange(server.port(), "GET / HTTP/1.1\r\nHost x\r\n\r\n");
  EXPECT_EQ(raw.rfind("HTTP/1.1 400", 0), 0u) << raw;
  EXPECT_NE(raw.find("X-Request-Id: "), std::string::npos) << raw;
}

TEST(RequestId, EveryLineARequestCausesEndsWithIt) {
  AudioFixtures audio;
  // 8 kHz stereo: FFmpeg converts it, so the audio preparation logs too.
  const auto wav = audio.wav("speech.wav", {.seconds = 2.0, .sample_bursts = {loud_encoder_frames(4, 3)}});
  const auto converted = audio.convert(wav, "speech-8k.wav", {"-ar", "8000", "-ac", "2"});
  for (const char* filter : {"info", "debug,ort=warn"}) {
    SCOPED_TRACE(filter);
    ModelServer server({.env = {{"ORVELLA_LOG", filter}}});
    ASSERT_TRUE(server.ready()) << server.errors();
    ASSERT_TRUE(server.wait_for_log("Starting Orvella API server"));
    const std::size_t started = server.log().size();

    struct Request {
      const char* target;
      const char* id;
    };
    for (const auto& r : {Request{"/transcribe", "transcribe-1"}, Request{"/inference", "inference-2"},
                          Request{"/v1/audio/transcriptions", "api.3"}}) {
      auto form = multipart_body({{.name = "file", .filename = "speech.wav", .content = read_bytes(converted)}});
      const auto reply = HttpClient(server.port()).request("POST", r.target, form.body, form.content_type(),
                                                           {{"X-Request-Id", r.id}});
      ASSERT_EQ(reply.status, 200u) << r.target << ": " << reply.body;
      EXPECT_EQ(reply.header("X-Request-Id"), r.id);
    }
    const std::string log = server.log().substr(started);
    std::size_t lines = 0;
    std::set<std::string> ids_seen;
    for (const auto& line : split_lines(log)) {
      if (line.empty()) continue;
      const auto parsed = parse_log_line(line);
      ASSERT_TRUE(parsed) << line;
      // ONNX Runtime's own messages (target "ort") come from its global
      // logger, outside any request; the filter keeps them at warn.
      if (parsed->target == "ort") continue;
      ++lines;
      EXPECT_FALSE(parsed->request_id.empty()) << "a line without the request id:\n" << line;
      ids_seen.insert(parsed->request_id);
    }
    EXPECT_EQ(ids_seen, (std::set<std::string>{"transcribe-1", "inference-2", "api.3"})) << log;
    // The engines' own lines are among them.
    EXPECT_NE(log.find("orvella::transcriber::engine"), std::string::npos) << log;
    EXPECT_NE(log.find("orvella::diarizer::engine"), std::string::npos) << log;
    EXPECT_NE(log.find("Converting audio to mono 16kHz"), std::string::npos) << log;
    EXPECT_GE(lines, 6u);
  }
}

}  // namespace
}  // namespace orvella::testing
