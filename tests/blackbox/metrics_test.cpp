// GET /metrics on the real binary, read by an independent parser of
// Prometheus' text format (tests/support/prometheus_text.h): the documented
// families with their types, and counters that move as requests are made:
// requests by route and status, durations, audio and processing seconds per
// engine, models loaded, refused uploads and refused connections.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/audio_fixtures.h"
#include "tests/support/http_client.h"
#include "tests/support/model_server.h"
#include "tests/support/prometheus_text.h"
#include "tests/support/server_process.h"

namespace orvella::testing {
namespace {

// Records a wrong status or Content-Type as a non-fatal failure and carries on. A body the parser
// rejects is logged with the parser's error and returns a default PromScrape, so the caller's
// lookups find nothing instead of aborting here.
PromScrape scrape(std::uint16_t port) {
  const auto reply = HttpClient(port).get("/metrics");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  auto parsed = parse_prometheus_text(reply.body);
  if (!parsed.scrape) ADD_FAILURE() << parsed.error << "\n" << reply.body;
  return parsed.scrape.value_or(PromScrape{});
}

// Every upload in this file is labelled as a WAV named speech.wav, whatever its bytes are; the
// 500000 'x' bytes of the oversized case go through it too.
FormPart file_part(const std::string& content) {
  return {.name = "file", .filename = "speech.wav", .content = content, .content_type = "audio/wav"};
}

// The /health request comes before the scrape, so the server has handled a request of its own
// before its families are read.
TEST(Metrics, EveryDocumentedFamilyWithItsType) {
  ServerProcess server({.args = {"--host", "127.0.0.1", "-d", ORVELLA_TEST_MODELS}});
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  HttpClient(server.port()).get("/health");
  const auto metrics = scrape(server.port());
  const std::map<std::string, std::string> expected = {
      {"orvella_http_requests_total", "counter"},
      {"orvella_http_request_duration_seconds", "histogram"},
      {"orvella_audio_seconds_total", "counter"},
      {"orvella_processing_seconds_total", "counter"},
      {"orvella_model_loaded", "gauge"},
      {"orvella_ffmpeg_children_running", "gauge"},
      {"orvella_connections_open", "gauge"},
      {"orvella_connections_refused_total", "counter"},
      {"orvella_uploads_refused_total", "counter"},
      {"orvella_jobs_queued", "gauge"},
      {"orvella_jobs_running", "gauge"},
      {"orvella_realtime_sessions_open", "gauge"},
      {"orvella_realtime_sessions_total", "counter"},
      {"orvella_realtime_sessions_refused_total", "counter"},
      {"orvella_realtime_audio_seconds_total", "counter"},
      {"orvella_realtime_transcription_latency_seconds", "histogram"},
  };
  // ASSERT rather than EXPECT: the lines below call at() with this name, which would throw for a
  // family that is missing.
  for (const auto& [name, type] : expected) {
    ASSERT_TRUE(metrics.families.contains(name)) << name;
    EXPECT_EQ(metrics.families.at(name).type, type) << name;
    EXPECT_FALSE(metrics.families.at(name).help.empty()) << name;
  }
  // Together with the loop, an equal count means the scrape exposes no family beyond the sixteen
  // listed.
  EXPECT_EQ(metrics.families.size(), expected.size());
  // A series that is absent compares unequal to 0.0, so both engine labels must already exist at
  // zero before any audio is sent.
  for (const char* engine : {"transcriber", "diarizer"}) {
    EXPECT_EQ(metrics.value("orvella_model_loaded", {{"engine", engine}}), 0.0) << engine;
    EXPECT_EQ(metrics.value("orvella_audio_seconds_total", {{"engine", engine}}), 0.0) << engine;
  }
  EXPECT_EQ(metrics.value("orvella_ffmpeg_children_running"), 0.0);
  EXPECT_EQ(metrics.value("orvella_jobs_queued"), 0.0);
  EXPECT_EQ(metrics.value("orvella_jobs_running"), 0.0);
  // The scrape's own connection.
  EXPECT_GE(metrics.value("orvella_connections_open").value_or(0), 1.0);
}

// Each counter is judged by its rise between two scrapes, so requests made earlier (readiness
// probes) cancel out.
TEST(Metrics, RequestCountersAndDurationsMove) {
  ServerProcess server({.args = {"--host", "127.0.0.1", "-d", ORVELLA_TEST_MODELS}});
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  const auto before = scrape(server.port());
  HttpClient client(server.port(), {.keep_alive = true});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(client.get("/health").status, 200u);
  EXPECT_EQ(client.get("/nowhere").status, 404u);
  EXPECT_EQ(client.get("/also/nowhere").status, 404u);
  EXPECT_EQ(client.request("POST", "/health").status, 405u);
  EXPECT_EQ(client.get("/v1/models/whisper-2").status, 404u);
  const auto after = scrape(server.port());

  struct Case {
    const char* route;
    const char* status;
    double increase;
  };
  for (const auto& c : {Case{"/health", "200", 5}, Case{"unmatched", "404", 2}, Case{"/health", "405", 1},
                        Case{"/v1/models/*", "404", 1}, Case{"/metrics", "200", 1}}) {
    SCOPED_TRACE(std::string(c.route) + " " + c.status);
    const std::map<std::string, std::string> labels = {{"route", c.route}, {"status", c.status}};
    EXPECT_EQ(after.count("orvella_http_requests_total", labels) - before.count("orvella_http_requests_total", labels),
              c.increase);
  }
  // Each request is in its route's histogram once.
  EXPECT_EQ(after.count("orvella_http_request_duration_seconds_count", {{"route", "/health"}}), 6.0);
  // The _count and +Inf bucket totals are absolute, not differences: five GETs plus the POST give
  // 6, because these series carry the route label with no status.
  EXPECT_EQ(after.count("orvella_http_request_duration_seconds_bucket", {{"route", "/health"}, {"le", "+Inf"}}), 6.0);
  // A positive sum shows the durations were measured, not just counted.
  EXPECT_GT(after.count("orvella_http_request_duration_seconds_sum", {{"route", "/health"}}), 0.0);
  // Paths nobody routes do not become labels.
  for (const auto& sample : after.samples)
    if (sample.labels.contains("route")) {
      // Neither "/nowhere" nor "/also/nowhere" may appear as a route value in any sample.
      EXPECT_EQ(sample.labels.at("route").find("nowhere"), std::string::npos);
    }
}

TEST(Metrics, EngineSecondsModelsAndRefusedUploads) {
  AudioFixtures audio;
  // Loud frames make the recognizer emit words, so two.wav is real work; six.wav exceeds the
  // 5-second limit, and 500000 bytes exceed the 400000-byte upload limit.
  const auto two_seconds = read_bytes(audio.wav("two.wav", {.seconds = 2.0, .sample_bursts = {loud_encoder_frames(4, 3)}}));
  const auto six_seconds = read_bytes(audio.wav("six.wav", {.seconds = 6.0}));
  ModelServer server({.extra_args = {"--max-audio-seconds", "5", "--max-upload-bytes", "400000"}});
  ASSERT_TRUE(server.ready()) << server.errors();
  const auto start = scrape(server.port());

  ASSERT_EQ(server.post("/transcribe", {file_part(two_seconds)}).status, 200u);
  auto m = scrape(server.port());
  // Absolute values work here because both engine series start at zero, as the test above shows.
  // /transcribe runs only the transcriber, so the diarizer stays at 0.
  EXPECT_DOUBLE_EQ(m.count("orvella_audio_seconds_total", {{"engine", "transcriber"}}), 2.0);
  EXPECT_GT(m.count("orvella_processing_seconds_total", {{"engine", "transcriber"}}), 0.0);
  EXPECT_EQ(m.count("orvella_audio_seconds_total", {{"engine", "diarizer"}}), 0.0);
  // POST /transcribe unloads the model after itself unless asked to keep it.
  EXPECT_EQ(m.value("orvella_model_loaded", {{"engine", "transcriber"}}), 0.0);

  // /inference runs both engines on the same 2 s. Transcriber audio goes from 2 to 4, and the
  // diarizer goes to 2. persist_model=true leaves both gauges at 1.
  ASSERT_EQ(server.post("/inference", {file_part(two_seconds), {.name = "persist_model", .content = "true"}}).status,
            200u);
  m = scrape(server.port());
  EXPECT_DOUBLE_EQ(m.count("orvella_audio_seconds_total", {{"engine", "transcriber"}}), 4.0);
  EXPECT_DOUBLE_EQ(m.count("orvella_audio_seconds_total", {{"engine", "diarizer"}}), 2.0);
  EXPECT_GT(m.count("orvella_processing_seconds_total", {{"engine", "diarizer"}}), 0.0);
  EXPECT_EQ(m.value("orvella_model_loaded", {{"engine", "transcriber"}}), 1.0);
  EXPECT_EQ(m.value("orvella_model_loaded", {{"engine", "diarizer"}}), 1.0);
  EXPECT_EQ(m.count("orvella_http_requests_total", {{"route", "/inference"}, {"status", "200"}}), 1.0);

  // Too long (both engines refuse it, counted once) and too large.
  EXPECT_EQ(server.post("/inference", {file_part(six_seconds)}).status, 400u);
  // One refusal per request: the /inference upload counts once even though it would exceed the
  // limit for both engines. Together with this one, max_audio_seconds rises by 2, and the 413
  // below adds 1 to max_upload_bytes.
  EXPECT_EQ(server.post("/v1/audio/transcriptions", {file_part(six_seconds)}).status, 400u);
  EXPECT_EQ(server.post("/transcribe", {file_part(std::string(500000, 'x'))}).status, 413u);
  m = scrape(server.port());
  EXPECT_EQ(m.count("orvella_uploads_refused_total", {{"limit", "max_audio_seconds"}}) -
                start.count("orvella_uploads_refused_total", {{"limit", "max_audio_seconds"}}),
            2.0);
  EXPECT_EQ(m.count("orvella_uploads_refused_total", {{"limit", "max_upload_bytes"}}) -
                start.count("orvella_uploads_refused_total", {{"limit", "max_upload_bytes"}}),
            1.0);
  // Refused uploads add no audio: the transcriber stays at 4.0.
  EXPECT_DOUBLE_EQ(m.count("orvella_audio_seconds_total", {{"engine", "transcriber"}}), 4.0);
  // No ffmpeg child is left running after the refusals.
  EXPECT_EQ(m.value("orvella_ffmpeg_children_running"), 0.0);
}

// Job runs and streamed transcriptions count their engines' seconds as the
// synchronous endpoints do: each case adds its audio to the engines it ran.
TEST(Metrics, JobRunsAndStreamedTranscriptionsCountEngineSeconds) {
  AudioFixtures audio;
  const auto two_seconds = read_bytes(audio.wav("two.wav", {.seconds = 2.0, .sample_bursts = {loud_encoder_frames(4, 3)}}));
  ModelServer server({.data_dir = std::filesystem::path{}});
  ASSERT_TRUE(server.ready()) << server.errors();
  struct Case {
    std::string name;
    std::string target;
    std::vector<FormPart> fields;
    double transcriber_seconds;
    double diarizer_seconds;
  };
  const std::vector<Case> cases = {
      {"streamed transcription", "/v1/audio/transcriptions", {{.name = "stream", .content = "true"}}, 2.0, 0.0},
      {"transcription job", "/v1/jobs", {{.name = "task", .content = "transcribe"}}, 2.0, 0.0},
      {"diarization job", "/v1/jobs", {{.name = "task", .content = "diarize"}}, 0.0, 2.0},
      {"combined job", "/v1/jobs", {{.name = "task", .content = "inference"}}, 2.0, 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is measured against a scrape taken just before it, so seconds from earlier cases
    // cancel out.
    const auto before = scrape(server.port());
    auto parts = c.fields;
    parts.push_back(file_part(two_seconds));
    const auto reply = server.post(c.target, parts);
    // Any 2xx status passes, since a job is accepted before it runs.
    ASSERT_LT(reply.status, 300u) << reply.body;
    // A job's work happens after the reply, so its status is polled every 20 ms until "succeeded".
    // A job that ends in any other state keeps looping until the two-minute assertion fails.
    if (c.target == "/v1/jobs") {
      const auto id = nlohmann::json::parse(reply.body).at("id").get<std::string>();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (nlohmann::json::parse(server.get("/v1/jobs/" + id).body).at("status") != "succeeded") {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    const auto after = scrape(server.port());
    const auto moved = [&](const char* name, const char* engine) {
      return after.count(name, {{"engine", engine}}) - before.count(name, {{"engine", engine}});
    };
    EXPECT_DOUBLE_EQ(moved("orvella_audio_seconds_total", "transcriber"), c.transcriber_seconds);
    EXPECT_DOUBLE_EQ(moved("orvella_audio_seconds_total", "diarizer"), c.diarizer_seconds);
    // Processing time is only checked for sign: it must move exactly when the engine's audio
    // seconds were expected to move.
    EXPECT_EQ(moved("orvella_processing_seconds_total", "transcriber") > 0.0, c.transcriber_seconds > 0.0);
    EXPECT_EQ(moved("orvella_processing_seconds_total", "diarizer") > 0.0, c.diarizer_seconds > 0.0);
  }
}

TEST(Metrics, RefusedConnectionsAreCounted) {
  // --max-connections 1 leaves a single place, so every further connection made while it is held
  // should be refused.
  ServerProcess server({.args = {"--host", "127.0.0.1", "-d", ORVELLA_TEST_MODELS, "--max-connections", "1"}});
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  // wait_until_ready's probe connection may still hold the one place for a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    // The one place is held by a connection busy with a request (its header
    // sent, its body awaited): an idle one would be closed to make room for
    // a newcomer instead of the newcomer being refused.
    struct HeldConnection {
      // The socket is closed when this scope ends, including the early returns taken by the
      // ASSERTs below.
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      ~HeldConnection() { ::close(fd); }
    } held;
    ASSERT_GE(held.fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    ASSERT_EQ(inet_pton(AF_INET, "127.0.0.1", &address.sin_addr), 1);
    ASSERT_EQ(connect(held.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    // The header promises a 1000000-byte body that is never sent, so the server keeps this
    // connection waiting on the request instead of treating it as idle.
    const std::string busy =
        "POST /transcribe HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
        "Content-Length: 1000000\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would kill the test.
    ASSERT_EQ(send(held.fd, busy.data(), busy.size(), MSG_NOSIGNAL), static_cast<ssize_t>(busy.size()));
    // The pause lets the server read the header before the probes arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Three connection attempts made while the place is held; their replies are ignored, and only
    // the counter is checked.
    for (int i = 0; i < 3; ++i) raw_exchange(server.port(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", std::chrono::seconds(2));
  }
  double refused = 0;
  // After the held socket closes, scraping is retried every 100 ms, up to 50 times (about 5 s),
  // until the counter reads nonzero.
  for (int attempt = 0; attempt < 50 && refused == 0; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    try {
      refused = scrape(server.port()).count("orvella_connections_refused_total");
    } catch (const std::exception&) {
      // the held connection's place may not be free yet
    }
  }
  // A scrape that came while the held connection's place was not yet free
  // is refused (and counted) too.
  EXPECT_GE(refused, 3.0);
}

}  // namespace
}  // namespace orvella::testing
