// GET /health stays responsive while several /inference requests are being
// worked on: the engines run on the blocking pool, never on the threads that
// serve connections.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/diarize_audio.h"
#include "tests/support/http_client.h"
#include "tests/support/log_lines.h"
#include "tests/support/model_server.h"

namespace orvella::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int INFERENCES = 3;
constexpr int PROBES = 10;

std::size_t started_inferences(const std::string& log) {
  std::size_t started = 0;
  for (const auto& m : log_messages(log, "orvella::handlers::aio")) {
    if (m.rfind("All-in-one processing: ", 0) == 0) ++started;
  }
  return started;
}

TEST(InferenceHealth, HealthAnswersWhileInferencesRun) {
  Recording talk;
  talk.pause(0.5);
  for (int turn = 0; turn < 2; ++turn) {
    if (!talk.say(LOW_VOICE, "Good morning everyone, welcome to the weekly meeting.") ||
        !talk.say(HIGH_VOICE, "Thanks, it is good to be here with all of you.")) {
      GTEST_SKIP() << "espeak-ng or sox is not available";
    }
    talk.pause(0.5);
  }
  const auto form = multipart_body({{.name = "file", .filename = "talk.wav", .content = talk.wav()}});

  ModelServer server;
  ASSERT_TRUE(server.ready()) << server.errors();

  std::atomic<int> answered{0};
  std::vector<unsigned> statuses(INFERENCES, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < INFERENCES; ++i) {
    clients.emplace_back([&, i] {
      try {
        statuses[i] = HttpClient(server.port()).post("/inference", form.body, form.content_type()).status;
      } catch (const std::exception&) {
        statuses[i] = 0;
      }
      ++answered;
    });
  }

  // Every request has been read and handed to the engines.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (started_inferences(server.log()) < INFERENCES && answered == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }

  std::vector<double> in_flight_ms;  // latencies of probes answered before any inference
  HttpClient probe(server.port());
  for (int i = 0; i < PROBES; ++i) {
    const auto sent = Clock::now();
    const auto reply = probe.get("/health");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    EXPECT_EQ(reply.status, 200u);
    if (answered == 0) in_flight_ms.push_back(ms);
    std::this_thread::sleep_for(milliseconds(20));
  }
  for (auto& client : clients) client.join();

  EXPECT_EQ(statuses, std::vector<unsigned>(INFERENCES, 200u));
  // The inferences took long enough for the probes to overlap them.
  ASSERT_GE(in_flight_ms.size(), static_cast<std::size_t>(PROBES / 2)) << server.log();
  std::string figures;
  for (double ms : in_flight_ms) figures += std::to_string(ms) + " ";
  RecordProperty("health_ms_during_inference", figures);
  for (double ms : in_flight_ms) EXPECT_LT(ms, 100.0) << figures;
}

}  // namespace
}  // namespace orvella::testing
