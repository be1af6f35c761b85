// Work per request is bounded: the duration limit, one chunk on disk at a
// time, abandoned requests stopping, and the server-wide bound on FFmpeg
// children. The recordings are long but mostly silence, so the whole suite
// takes seconds, not minutes, on an idle machine.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/blackbox/transcribe_support.h"
#include "tests/blackbox/upload_hostile_support.h"

namespace orvella::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Polls `probe` every few milliseconds on its own thread while alive.
template <class Probe>
class Poller {
 public:
  explicit Poller(Probe probe) : probe_(std::move(probe)), thread_([this] {
    while (!stop_) {
      probe_();
      std::this_thread::sleep_for(5ms);
    }
  }) {}
  ~Poller() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  Probe probe_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(UploadBounds, AudioOverTheLimitIsRefused) {
  AudioFixtures audio;
  const auto two_hours = silent_flac(audio.dir(), "two-hours.flac", 7200);
  TranscribeServer server({.extra_args = {"--max-audio-seconds", "3600"}});
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  auto [reply, log] = server.transcribe({file_part("long.flac", read_bytes(two_hours))});
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_EQ(json::parse(reply.body)["message"],
            "Failed to load audio: audio is longer than the limit of 3600 seconds (--max-audio-seconds)");
  EXPECT_TRUE(request_files_in(server.temp_dir()).empty());
}

// A one-hour recording holds the converted WAV and at most one chunk in the
// temporary directory at any moment (besides the upload itself).
TEST(UploadBounds, OneChunkOnDiskAtATime) {
  AudioFixtures audio;
  const auto hour = silent_flac(audio.dir(), "hour.flac", 3600);
  const std::string upload = read_bytes(hour);
  // Exact cuts: fifteen chunks of 240 seconds.
  TranscribeServer server({.extra_args = {"--chunk-at-silence=false"}});
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  std::atomic<std::uintmax_t> peak{0};
  Poller poll([&] { peak = std::max<std::uintmax_t>(peak, bytes_in(server.temp_dir())); });
  auto [reply, log] = server.transcribe({file_part("hour.flac", upload)});
  poll.stop();
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json::parse(reply.body)["runtime"]["transcription"]["chunks"], 15);
  const std::uintmax_t converted = 44 + 3600ull * 16000 * 2;
  const std::uintmax_t chunk = 44 + 240ull * 16000 * 2;
  EXPECT_GT(peak.load(), converted);  // the poll did see the converted file
  EXPECT_LE(peak.load(), upload.size() + converted + chunk + 4096);
  EXPECT_TRUE(request_files_in(server.temp_dir()).empty());
}

// The client sends a one-hour recording and leaves while the server works:
// the children die at once, the files go, and the next request is served
// straight away, however the upload's body was framed.
TEST(UploadBounds, AbandonedRequestStops) {
  AudioFixtures audio;
  const auto hour = silent_flac(audio.dir(), "hour.flac", 3600);
  const auto clip = audio.wav("clip.wav", two_sentences());
  for (const Framing framing : {Framing::ContentLength, Framing::Chunked}) {
    SCOPED_TRACE(framing == Framing::Chunked ? "chunked" : "Content-Length");
    TranscribeServer server;
    ASSERT_TRUE(server.ready()) << server.process().stderr_text();
    const pid_t pid = server.process().pid();
    {
      const auto form = multipart_body({file_part("hour.flac", read_bytes(hour))});
      AbandonedRequest request(server.port(), "/transcribe", form, framing);
      ASSERT_TRUE(server.wait_for_log_count("Converting audio to mono 16kHz", 1));
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (children_of(pid).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
      ASSERT_FALSE(children_of(pid).empty()) << "the conversion was over before the client left";
    }  // the client leaves
    const auto left = std::chrono::steady_clock::now();
    while (!children_of(pid).empty() && std::chrono::steady_clock::now() - left < 2s)
      std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(children_of(pid).empty()) << "FFmpeg still running 2 s after the client left";
    while (!request_files_in(server.temp_dir()).empty() && std::chrono::steady_clock::now() - left < 5s)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(request_files_in(server.temp_dir()).empty());
    ASSERT_TRUE(server.wait_for_log_count("request abandoned: the client closed the connection", 1, 5s))
        << server.log();

    const auto next = std::chrono::steady_clock::now();
    auto [reply, log] = server.transcribe({file_part("clip.wav", read_bytes(clip))});
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_LT(std::chrono::steady_clock::now() - next, 10s);
    const std::string all = server.log();
    EXPECT_EQ(count_of(all, "request abandoned"), 1u) << all;
    EXPECT_EQ(all.find("Transcription failed"), std::string::npos) << all;
    EXPECT_EQ(all.find("response failed"), std::string::npos) << all;
  }
}

// A request that did not ask to keep the recognizer unloads it however it
// ends: here its client leaves while the chunks of an hour are recognised.
// The next request has to load the recognizer again.
TEST(UploadBounds, AbandonedRequestUnloadsTheRecognizerItDidNotKeep) {
  AudioFixtures audio;
  const auto hour = silent_flac(audio.dir(), "hour.flac", 3600);
  const auto clip = audio.wav("clip.wav", two_sentences());
  TranscribeServer server;
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  {
    const auto form = multipart_body({file_part("hour.flac", read_bytes(hour))});
    AbandonedRequest request(server.port(), "/transcribe", form);
    ASSERT_TRUE(server.wait_for_log_count("Created chunk 1:", 1)) << server.log();
  }  // the client leaves
  ASSERT_TRUE(server.wait_for_log_count("request abandoned: the client closed the connection", 1, 5s))
      << server.log();
  EXPECT_EQ(count_of(server.log(), "Unloading model"), 1u) << server.log();

  auto [reply, log] = server.transcribe({file_part("clip.wav", read_bytes(clip))});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(count_of(log, "Loading model (persist_model=false"), 1u) << log;
  EXPECT_EQ(count_of(log, "Using cached model"), 0u) << log;
}

// Sixteen uploads at once, each needing a probe and a conversion: never more
// conversions than cores (and two probes beside them), and /health answers
// quickly meanwhile.
TEST(UploadBounds, SixteenUploadsShareTheFfmpegBound) {
  AudioFixtures audio;
  const auto clip = audio.wav("clip.wav", two_sentences());
  const auto stereo = audio.convert(audio.silence("long.wav", 60.0), "long.flac", {"-ar", "44100", "-ac", "2"});
  const std::string upload = read_bytes(stereo);
  TranscribeServer server;
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  const pid_t pid = server.process().pid();
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const auto cores = static_cast<std::size_t>(CPU_COUNT(&set));  // the server inherits this affinity

  std::atomic<std::size_t> most{0};
  Poller poll([&] { most = std::max(most.load(), children_of(pid).size()); });
  std::vector<unsigned> statuses(16, 0);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    clients.emplace_back([&, i] {
      HttpClient client(server.port());
      const auto form = multipart_body({file_part("long.flac", upload)});
      statuses[i] = client.post("/diarize", form.body, form.content_type()).status;
    });
  }
  std::chrono::steady_clock::duration slowest_health{};
  for (int i = 0; i < 20; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    HttpClient client(server.port());
    EXPECT_EQ(client.get("/health").status, 200);
    slowest_health = std::max(slowest_health, std::chrono::steady_clock::now() - asked);
    std::this_thread::sleep_for(50ms);
  }
  for (auto& t : clients) t.join();
  poll.stop();
  for (auto status : statuses) EXPECT_EQ(status, 200u);
  EXPECT_GE(most.load(), 1u);
  // Conversions take at most one slot per core and the one kept for short
  // recordings; probes have two of their own.
  EXPECT_LE(most.load(), cores + 3);
  EXPECT_LT(slowest_health, 1s);
}

}  // namespace
}  // namespace orvella::testing
