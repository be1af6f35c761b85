// GET /v1/realtime: live transcription over a WebSocket in OpenAI's realtime
// transcription protocol, against the real binary with the generated models.
// (The official client's run with espeak-ng speech and turn detection is
// tests/node/realtime_client.test.mjs.)

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/audio_fixtures.h"
#include "tests/support/http_client.h"
#include "tests/support/model_server.h"
#include "tests/support/multipart.h"
#include "tests/support/prometheus_text.h"
#include "tests/support/realtime_client.h"

namespace orvella::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The data chunk of a PCM WAV file.
std::string wav_data(const std::string& wav) {
  // Takes the first "data" tag and skips it and its 4-byte size field; the rest of the string is
  // returned as raw samples.
  const auto at = wav.find("data");
  if (at == std::string::npos) throw std::runtime_error("no data chunk");
  return wav.substr(at + 8);
}

// Audio goes in base64 inside the JSON event, not as a binary frame.
json append_event(std::string_view pcm) { return {{"type", "input_audio_buffer.append"}, {"audio", base64(pcm)}}; }

// Turn detection set to null leaves transcription to explicit commits, so tests decide when an
// utterance ends; rate picks the sample rate of the PCM16 audio that follows.
json manual_pcm16(unsigned rate) {
  return {{"type", "session.update"},
          {"session",
           {{"type", "transcription"},
            {"audio", {{"input", {{"format", {{"type", "audio/pcm"}, {"rate", rate}}}, {"turn_detection", nullptr}}}}}}}};
}

// The session goes on: a clear is answered.
void expect_alive(RealtimeClient& session) {
  // next_of reads on to the first event of that type; if none comes the value is empty and the
  // check fails.
  session.send({{"type", "input_audio_buffer.clear"}});
  EXPECT_EQ(session.next_of("input_audio_buffer.cleared").value("type", ""), "input_audio_buffer.cleared");
}

// One server is started for the whole suite and shared by its tests; each test opens its own
// session on it.
class RealtimeSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ModelServer();
    ASSERT_TRUE(server_->ready()) << server_->errors();
  }
  static void TearDownTestSuite() {
    // The count covers the whole run so far, so the server's log is printed when any test has
    // failed, not only one of this suite.
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0)
      std::cerr << server_->log() << server_->errors();
    delete server_;
    server_ = nullptr;
  }
  static ModelServer* server_;
};
ModelServer* RealtimeSession::server_ = nullptr;

TEST_F(RealtimeSession, StartsWithSessionCreatedInTheShapeTheClientSpeaks) {
  // With no session.update the server's defaults show: 24 kHz PCM and server-side turn detection.
  RealtimeClient current(server_->port());
  auto created = current.next();
  EXPECT_EQ(created["type"], "session.created");
  EXPECT_EQ(created["session"]["type"], "transcription");
  EXPECT_EQ(created["session"]["audio"]["input"]["format"], (json{{"type", "audio/pcm"}, {"rate", 24000}}));
  EXPECT_EQ(created["session"]["audio"]["input"]["turn_detection"]["type"], "server_vad");
  EXPECT_TRUE(created["event_id"].is_string());

  // The earlier protocol's clients announce it, and are answered in its names.
  RealtimeClient earlier(server_->port(), {.headers = {{"OpenAI-Beta", "realtime=v1"}}});
  EXPECT_EQ(earlier.next()["type"], "transcription_session.created");
  earlier.send({{"type", "transcription_session.update"},
                {"session", {{"input_audio_format", "g711_ulaw"}, {"turn_detection", nullptr}}}});
  auto updated = earlier.next();
  EXPECT_EQ(updated["type"], "transcription_session.updated");
  EXPECT_EQ(updated["session"]["input_audio_format"], "g711_ulaw");
  EXPECT_TRUE(updated["session"]["turn_detection"].is_null());
}

// Every refused event is an error event naming what was wrong, with the
// client's event_id, and the session goes on.
TEST_F(RealtimeSession, RefusedEventsAreErrorEventsAndTheSessionGoesOn) {
  // code and param are what the error event must carry; param is null where no single field is at
  // fault.
  struct Case {
    std::string name;
    std::string text;
    std::string code;
    json param;
  };
  const std::vector<Case> cases = {
      {"bad JSON", R"({"type": "input_audio_buffer.append", )", "invalid_json", nullptr},
      {"not an object", R"(["input_audio_buffer.commit"])", "invalid_json", nullptr},
      {"no type", R"({"event_id":"e1"})", "missing_required_parameter", "type"},
      {"unknown event type", R"({"event_id":"e1","type":"response.create"})", "invalid_value", "type"},
      {"bad base64", R"({"event_id":"e1","type":"input_audio_buffer.append","audio":"AAA*"})", "invalid_value",
       "audio"},
      {"audio missing", R"({"event_id":"e1","type":"input_audio_buffer.append"})", "missing_required_parameter",
       "audio"},
      {"unsupported format",
       R"({"event_id":"e1","type":"session.update","session":{"type":"transcription","audio":{"input":{"format":{"type":"audio/opus"}}}}})",
       "invalid_value", "session.audio.input.format.type"},
      {"unsupported rate",
       R"({"event_id":"e1","type":"session.update","session":{"audio":{"input":{"format":{"type":"audio/pcm","rate":44100}}}}})",
       "invalid_value", "session.audio.input.format.rate"},
      {"unsupported earlier format",
       R"({"event_id":"e1","type":"transcription_session.update","session":{"input_audio_format":"opus"}})",
       "invalid_value", "session.input_audio_format"},
      {"conversation session",
       R"({"event_id":"e1","type":"session.update","session":{"type":"realtime"}})", "invalid_value",
       "session.type"},
      {"semantic turn detection",
       R"({"event_id":"e1","type":"session.update","session":{"audio":{"input":{"turn_detection":{"type":"semantic_vad"}}}}})",
       "invalid_value", "session.audio.input.turn_detection.type"},
      {"threshold out of range",
       R"({"event_id":"e1","type":"session.update","session":{"audio":{"input":{"turn_detection":{"threshold":1.5}}}}})",
       "invalid_value", "session.audio.input.turn_detection.threshold"},
      {"empty commit", R"({"event_id":"e1","type":"input_audio_buffer.commit"})", "input_audio_buffer_commit_empty",
       nullptr},
  };
  RealtimeClient session(server_->port());
  // The first event is session.created; it is read and dropped so the next read is the error.
  session.next();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session.send_text(c.text);
    auto error = session.next();
    ASSERT_EQ(error["type"], "error") << error.dump();
    EXPECT_EQ(error["error"]["type"], "invalid_request_error");
    EXPECT_EQ(error["error"]["code"], c.code) << error.dump();
    EXPECT_EQ(error["error"]["param"], c.param) << error.dump();
    EXPECT_FALSE(error["error"]["message"].get<std::string>().empty());
    // Only cases whose text carries the id e1 expect it echoed back; the two invalid-JSON cases
    // have none, so null is expected.
    const bool has_id = c.text.find("\"e1\"") != std::string::npos;
    EXPECT_EQ(error["error"]["event_id"], has_id ? json("e1") : json(nullptr));
    // After every refusal the same session must still answer a clear.
    expect_alive(session);
  }
  // A binary frame is no event either.
  session.send_binary("\x01\x02");
  // The binary frame is refused with the same code as text that is not a JSON object.
  EXPECT_EQ(session.next()["error"]["code"], "invalid_json");
  expect_alive(session);
}

// A client sending faster than real time is told, and its audio dropped,
// instead of being buffered without end.
TEST_F(RealtimeSession, TooMuchAudioBufferedIsRefused) {
  RealtimeClient session(server_->port());
  session.next();
  session.send(manual_pcm16(24000));
  session.next_of("session.updated");
  // 24000 samples a second at 2 bytes each for 15 seconds: 720000 zero bytes.
  const std::string fifteen_seconds(24000 * 2 * 15, '\0');
  // Four appends take 60 seconds of audio; the fifth must be the one refused as the buffer is
  // full.
  for (int i = 0; i < 4; ++i) session.send(append_event(fifteen_seconds));
  session.send(append_event(fifteen_seconds));
  auto error = session.next_of("error");
  EXPECT_EQ(error["error"]["code"], "input_audio_buffer_full") << error.dump();
  EXPECT_EQ(error["error"]["param"], "audio");
  // What was taken is still there to commit; the refused piece is not.
  session.send({{"type", "input_audio_buffer.commit"}});
  auto events = session.until("conversation.item.input_audio_transcription.completed");
  EXPECT_EQ(events.front()["type"], "input_audio_buffer.committed");
  // Usage of 60.0 seconds shows the four accepted pieces were kept and the refused fifth was not.
  EXPECT_EQ(events.back()["usage"]["seconds"], 60.0);
  // And once transcribed, audio is taken again.
  session.send(append_event(fifteen_seconds));
  expect_alive(session);
}

// Committed audio is transcribed as POST /transcribe transcribes the same
// audio; previous_item_id chains the items.
TEST_F(RealtimeSession, ManualCommitsAreTranscribedAsUploadsAre) {
  AudioFixtures audio;
  const auto wav = read_bytes(audio.wav("two.wav", {.seconds = 1.0, .sample_bursts = {loud_encoder_frames(4, 6)}}));
  // The upload gives the reference transcript that the live session must reproduce.
  auto upload = server_->post("/transcribe", {{.name = "file", .filename = "two.wav", .content = wav}});
  ASSERT_EQ(upload.status, 200) << upload.body;
  const auto expected = json::parse(upload.body)["full_text"].get<std::string>();
  ASSERT_EQ(expected, "Hello world. Hello world.");

  RealtimeClient session(server_->port());
  session.next();
  session.send(manual_pcm16(16000));
  session.next_of("session.updated");
  std::string first_item;
  for (int round = 0; round < 2; ++round) {
    const auto pcm = wav_data(wav);
    // In pieces of odd sizes: a sample may be split between two appends.
    for (std::size_t at = 0; at < pcm.size(); at += 3333) session.send(append_event(pcm.substr(at, 3333)));
    session.send({{"type", "input_audio_buffer.commit"}});
    auto events = session.until("conversation.item.input_audio_transcription.completed");
    const auto& committed = events.front();
    ASSERT_EQ(committed["type"], "input_audio_buffer.committed") << committed.dump();
    // The first item has no predecessor; the second must point at the first item's id.
    EXPECT_EQ(committed["previous_item_id"], round == 0 ? json(nullptr) : json(first_item));
    if (round == 0) first_item = committed["item_id"];
    const auto& completed = events.back();
    EXPECT_EQ(completed["item_id"], committed["item_id"]);
    EXPECT_EQ(completed["content_index"], 0);
    EXPECT_EQ(completed["transcript"], expected);
    // The fixture is one second long, so each committed item reports 1.0 seconds of audio.
    EXPECT_EQ(completed["usage"], (json{{"type", "duration"}, {"seconds", 1.0}}));
    std::string joined;
    // The deltas, joined in order, must add up to exactly the completed transcript.
    for (const auto& event : events)
      if (event["type"] == "conversation.item.input_audio_transcription.delta") joined += event["delta"];
    EXPECT_EQ(joined, expected);
  }
}

// Sessions, audio and latency are counted; a dropped connection frees its
// place at once, so a new session fits under the limit again.
TEST(RealtimeBounds, SessionLimitCountsAndADroppedConnectionFreesItsPlace) {
  // A limit of one session makes a second concurrent attempt the one refused.
  ModelServer server({.extra_args = {"--max-realtime-sessions", "1"}});
  ASSERT_TRUE(server.ready()) << server.errors();
  {
    RealtimeClient first(server.port());
    first.next();
    first.send(manual_pcm16(16000));
    first.next_of("session.updated");
    // 16000 samples of 2 bytes: one second of audio, committed and transcribed once.
    first.send(append_event(std::string(16000 * 2, '\0')));
    first.send({{"type", "input_audio_buffer.commit"}});
    first.next_of("conversation.item.input_audio_transcription.completed");
    // While the first session is open, the upgrade is answered with HTTP 429 instead.
    auto refused = RealtimeClient::attempt(server.port());
    EXPECT_FALSE(refused.upgraded);
    EXPECT_EQ(refused.reply.status, 429u);
    EXPECT_EQ(json::parse(refused.reply.body)["error"]["code"], "too_many_sessions");
    // Left mid-utterance, without a closing handshake.
    first.send(append_event(std::string(16000, '\0')));
    first.drop();
  }
  PromScrape scrape;
  // The drop is noticed asynchronously, so metrics are polled up to 100 times 50 ms, about 5
  // seconds, until no session reads as open.
  for (int i = 0; i < 100; ++i) {
    scrape = *parse_prometheus_text(server.get("/metrics").body).scrape;
    if (scrape.count("orvella_realtime_sessions_open") == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(scrape.count("orvella_realtime_sessions_open"), 0);
  EXPECT_EQ(scrape.count("orvella_realtime_sessions_total"), 1);
  EXPECT_EQ(scrape.count("orvella_realtime_sessions_refused_total"), 1);
  EXPECT_DOUBLE_EQ(scrape.count("orvella_realtime_audio_seconds_total"), 1.5);
  EXPECT_EQ(scrape.count("orvella_realtime_transcription_latency_seconds_count"), 1);
  // The freed place lets a new session in at once.
  RealtimeClient again(server.port());
  EXPECT_EQ(again.next()["type"], "session.created");
}

// A session that sends nothing for the idle timeout is closed, normally.
TEST(RealtimeBounds, AnIdleSessionIsClosed) {
  ModelServer server({.extra_args = {"--idle-timeout", "1"}});
  ASSERT_TRUE(server.ready()) << server.errors();
  RealtimeClient session(server.port());
  EXPECT_EQ(session.next()["type"], "session.created");
  // 1000 is the WebSocket normal-closure code.
  EXPECT_EQ(session.wait_closed(), 1000);
  EXPECT_TRUE(server.wait_for_log("Live session closed: no event for 1 seconds"));
}

// Refused at the upgrade, with an HTTP answer: a missing or wrong key (from
// the header or a browser's subprotocol), a page of another origin, a plain
// GET, another intent.
TEST(RealtimeUpgrade, RefusedBeforeTheUpgradeAsTheRestOfTheApi) {
  // The key is needed on every upgrade, and only the listed origin or the server's own is let in.
  ModelServer server({.extra_args = {"--api-key", "sk-right", "--cors-origin", "https://app.example"}});
  ASSERT_TRUE(server.ready()) << server.errors();
  const std::string own_origin = "http://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string name;
    RealtimeOptions options;
    unsigned status;  // 101: upgraded
    std::string code;
  };
  const std::vector<Case> cases = {
      {"no key", {}, 401, "invalid_api_key"},
      {"wrong key", {.headers = {{"Authorization", "Bearer sk-wrong"}}}, 401, "invalid_api_key"},
      {"wrong key as subprotocol",
       {.headers = {{"Sec-WebSocket-Protocol", "realtime, openai-insecure-api-key.sk-wrong"}}},
       401,
       "invalid_api_key"},
      {"key in the header", {.headers = {{"Authorization", "Bearer sk-right"}}}, 101, ""},
      {"key as subprotocol",
       {.headers = {{"Sec-WebSocket-Protocol", "realtime, openai-insecure-api-key.sk-right"}}},
       101,
       ""},
      {"another intent",
       {.target = "/v1/realtime?intent=conversation", .headers = {{"Authorization", "Bearer sk-right"}}},
       400,
       "invalid_value"},
      {"page of another origin",
       {.headers = {{"Authorization", "Bearer sk-right"}, {"Origin", "https://evil.example"}}},
       403,
       "origin_not_allowed"},
      {"page of an allowed origin",
       {.headers = {{"Authorization", "Bearer sk-right"}, {"Origin", "https://app.example"}}},
       101,
       ""},
      {"page of the server itself",
       {.headers = {{"Authorization", "Bearer sk-right"}, {"Origin", own_origin}}},
       101,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = RealtimeClient::attempt(server.port(), c.options);
    EXPECT_EQ(outcome.reply.status, c.status) << outcome.reply.body;
    // Only a 101 answer counts as upgraded; any other status must carry a JSON error with the
    // case's code.
    EXPECT_EQ(outcome.upgraded, c.status == 101);
    if (c.status != 101) {
      EXPECT_EQ(json::parse(outcome.reply.body)["error"]["code"], c.code);
    }
    // The subprotocol chosen is "realtime"; the one with the key never comes back.
    const auto chosen = outcome.reply.header("Sec-WebSocket-Protocol");
    // Only the subprotocol case checks the chosen value; every case checks that no key text is
    // echoed in the header or body.
    if (c.status == 101 && c.name == "key as subprotocol") {
      EXPECT_EQ(chosen, "realtime");
    }
    EXPECT_EQ(chosen.find("sk-"), std::string::npos);
    EXPECT_EQ(outcome.reply.body.find("sk-"), std::string::npos);
  }
  // The rejected key must not be written to the log either.
  EXPECT_EQ(server.log().find("sk-wrong"), std::string::npos);
  // A GET that asks for no WebSocket.
  auto plain = HttpClient(server.port()).request("GET", "/v1/realtime", {}, {}, {{"Authorization", "Bearer sk-right"}});
  // 426 tells the client an upgrade is required, and the Upgrade header names websocket.
  EXPECT_EQ(plain.status, 426u);
  EXPECT_EQ(plain.header("Upgrade"), "websocket");
}

}  // namespace
}  // namespace orvella::testing
