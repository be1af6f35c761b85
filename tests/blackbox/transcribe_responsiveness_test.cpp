// Transcriptions run on the blocking pool, so the server keeps answering other
// requests while more of them are in flight than there are processor cores.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/blackbox/transcribe_support.h"

namespace orvella::testing {
namespace {

using Clock = std::chrono::steady_clock;

using std::chrono::microseconds;

struct Probe {
  microseconds latency;
  int in_flight;  // transcriptions not yet answered when the probe started
};

microseconds health_latency(std::uint16_t port) {
  const auto start = Clock::now();
  const auto reply = HttpClient(port, {.timeout = std::chrono::seconds(30)}).get("/health");
  EXPECT_EQ(reply.status, 200);
  return std::chrono::duration_cast<microseconds>(Clock::now() - start);
}

TEST(TranscribeResponsiveness, HealthAnswersWhileTranscriptionsRun) {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int transcriptions = std::max(4, cores + 2);

  AudioFixtures audio;
  TranscribeServer server;
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  // Long enough that each transcription takes a while: five minutes, two chunks.
  const auto recording = read_bytes(audio.wav(
      "long.wav", {.seconds = 300.0, .sample_bursts = {loud_encoder_frames(126, 3), loud_encoder_frames(3126, 3)}}));
  const auto form = multipart_body({file_part("long.wav", recording)});

  // A second, idle server is probed alternately as a control: on a machine
  // that other work keeps busy, its slowest answer is the scheduling noise
  // that the bound allows on top of the required 100 ms (next to nothing on
  // a quiet machine).
  ServerProcess control({.args = {"--host", "127.0.0.1"}});
  ASSERT_TRUE(control.wait_until_ready()) << control.stderr_text();

  std::atomic<int> answered = 0;
  std::vector<unsigned> statuses(static_cast<std::size_t>(transcriptions));
  std::vector<std::thread> clients;
  for (int i = 0; i < transcriptions; ++i) {
    clients.emplace_back([&, i] {
      try {
        HttpClient client(server.port());
        statuses[static_cast<std::size_t>(i)] = client.post("/transcribe", form.body, form.content_type()).status;
      } catch (const std::exception&) {
        statuses[static_cast<std::size_t>(i)] = 0;
      }
      ++answered;
    });
  }

  // Probe once every upload has reached its engine call, until all are answered.
  const bool all_started = server.wait_for_log_count("Transcribing file", static_cast<std::size_t>(transcriptions),
                                                     std::chrono::seconds(120));
  std::vector<Probe> probes;
  microseconds control_slowest{0};
  while (all_started && answered < transcriptions) {
    const int in_flight = transcriptions - answered;
    probes.push_back({health_latency(server.port()), in_flight});
    control_slowest = std::max(control_slowest, health_latency(control.port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& client : clients) client.join();
  ASSERT_TRUE(all_started) << server.log();
  for (auto status : statuses) EXPECT_EQ(status, 200);

  std::vector<Probe> busy;  // probes while more transcriptions than cores were in flight
  std::copy_if(probes.begin(), probes.end(), std::back_inserter(busy), [&](const Probe& p) { return p.in_flight > cores; });
  ASSERT_GE(busy.size(), 5u) << "transcriptions ended too soon to probe; " << probes.size() << " probes in all";
  // A probe may meet the same scheduling delay as the slowest control probe;
  // beyond that, one in a hundred may still be unlucky on a shared machine.
  // Engine work blocking the server's I/O threads would hold up nearly all.
  const microseconds bound = std::chrono::milliseconds(100) + control_slowest;
  microseconds slowest{0};
  std::vector<Probe> late;
  for (const auto& probe : busy) {
    slowest = std::max(slowest, probe.latency);
    if (probe.latency > bound) late.push_back(probe);
  }
  EXPECT_LE(late.size(), busy.size() / 100) << [&] {
    std::string text = "health answers over " + std::to_string(bound.count()) + " us:";
    for (const auto& p : late)
      text += " " + std::to_string(p.latency.count()) + " us (" + std::to_string(p.in_flight) + " in flight)";
    return text;
  }();
  ::testing::Test::RecordProperty("control_slowest_us", static_cast<int>(control_slowest.count()));
  ::testing::Test::RecordProperty("busy_slowest_us", static_cast<int>(slowest.count()));
  ::testing::Test::RecordProperty("busy_probes", static_cast<int>(busy.size()));
}

}  // namespace
}  // namespace orvella::testing
