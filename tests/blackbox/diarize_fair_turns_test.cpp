// Requests take turns at the speaker-embedding extractor in slices of about
// two seconds: a short /diarize request sent while a long recording is in
// its embedding phase is answered first, after waiting for at most the slice
// in progress, and the long recording's answer is that of a run alone.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/audio_fixtures.h"
#include "tests/support/http_client.h"
#include "tests/support/log_line.h"
#include "tests/support/model_server.h"
#include "tests/support/multipart.h"

namespace orvella::testing {
namespace {

constexpr std::string_view ENGINE = "orvella::diarizer::engine";
// The server's slice of the embedding phase.
constexpr double SLICE_SECONDS = 2.0;

// Seconds since midnight of a log line's time ("2025-03-01T09:15:42.123456Z").
double seconds_of_day(const std::string& time) {
  int hours = 0, minutes = 0;
  double seconds = 0.0;
  if (std::sscanf(time.c_str(), "%*d-%*d-%*dT%d:%d:%lfZ", &hours, &minutes, &seconds) != 3) return -1.0;
  return hours * 3600.0 + minutes * 60.0 + seconds;
}

// The engine's lines of one request, found by the request id of its line
// that starts with `marker`.
std::vector<ParsedLogLine> request_lines(const std::string& log, std::string_view marker) {
  std::vector<ParsedLogLine> engine_lines;
  for (const auto& text : split_lines(log))
    if (auto line = parse_log_line(text); line && line->target == ENGINE) engine_lines.push_back(*line);
  std::string id;
  for (const auto& line : engine_lines)
    if (line.text.starts_with(marker)) id = line.request_id;
  std::vector<ParsedLogLine> lines;
  if (id.empty()) return lines;
  for (const auto& line : engine_lines)
    if (line.request_id == id) lines.push_back(line);
  return lines;
}

// From one line's time to a later one's, across midnight too.
double seconds_between(double from, double to) {
  const double difference = to - from;
  return difference < -43200.0 ? difference + 86400.0 : difference;
}

std::optional<double> time_of(const std::vector<ParsedLogLine>& lines, std::string_view start) {
  for (const auto& line : lines)
    if (line.text.starts_with(start)) return seconds_of_day(line.time);
  return std::nullopt;
}

HttpReply diarize(std::uint16_t port, const std::string& wav) {
  const auto form = multipart_body({{.name = "file", .filename = "talk.wav", .content = wav, .content_type = "audio/wav"}});
  return HttpClient(port).post("/diarize", form.body, form.content_type());
}

TEST(DiarizeFairTurns, AShortRequestWaitsForOneSliceNotTheWholeEmbeddingPhase) {
  AudioFixtures audio;
  // Forty minutes of four-second bursts with a second of silence between:
  // one speech segment each, 480 embeddings over many slices.
  WavSpec meeting{.seconds = 2400.0};
  for (double start = 0.5; start + 4.0 < meeting.seconds; start += 5.0)
    meeting.bursts.push_back({.start = start, .seconds = 4.0});
  const auto long_upload = read_bytes(audio.wav("long.wav", meeting));
  const auto short_upload = read_bytes(audio.wav("short.wav", {.seconds = 2.0, .bursts = {{.start = 0.5, .seconds = 1.0}}}));
  // The engine's debug lines tell when a request was ready for its turn.
  // The generated models embed 480 segments in about a second once the
  // runtime's idle threads sleep; the slowed runtime (10 ms a model run)
  // keeps the embedding phase long enough to arrive in its middle.
  ModelServer server({.env = {{"ORVELLA_LOG", "info,orvella::diarizer::engine=debug"},
                              {"ORT_DYLIB_PATH", ORVELLA_SLOW_RUNTIME},
                              {"SLOW_ORT_RUN_MS", "10"}}});
  ASSERT_TRUE(server.ready()) << server.errors();

  std::atomic<bool> long_answered = false;
  HttpReply long_reply;
  std::thread long_client([&] {
    long_reply = diarize(server.port(), long_upload);
    long_answered = true;
  });
  // Well into the embedding phase, past its first slice.
  ASSERT_TRUE(server.wait_for_log("Segment 60:", std::chrono::seconds(120))) << server.log();
  const auto short_reply = diarize(server.port(), short_upload);
  const bool short_first = !long_answered;
  long_client.join();

  ASSERT_EQ(short_reply.status, 200) << short_reply.body;
  ASSERT_EQ(long_reply.status, 200) << long_reply.body;
  EXPECT_TRUE(short_first) << "the short request waited for the whole embedding phase";
  const auto short_answer = nlohmann::json::parse(short_reply.body);
  EXPECT_EQ(short_answer["unique_speakers"], 1) << short_reply.body;
  EXPECT_EQ(short_answer["segments"].size(), 1u) << short_reply.body;
  EXPECT_EQ(nlohmann::json::parse(long_reply.body)["segments"].size(), 480u);

  const auto log = server.log();
  const auto short_lines = request_lines(log, "Loaded audio: 32000 samples");
  const auto long_lines = request_lines(log, "Loaded audio: 38400000 samples");
  const auto short_ready = time_of(short_lines, "Audio already in correct format");
  const auto short_turn = time_of(short_lines, "Loaded audio");
  const auto long_phase_end = time_of(long_lines, "Phase 1 complete");
  ASSERT_TRUE(short_ready && short_turn && long_phase_end) << log;
  // At most the slice in progress, with room for a busy machine.
  EXPECT_LE(seconds_between(*short_ready, *short_turn), 3 * SLICE_SECONDS + 1.0) << log;
  // The long recording was still embedding when the short one took its turn.
  EXPECT_GT(seconds_between(*short_turn, *long_phase_end), 0.0) << log;
}

}  // namespace
}  // namespace orvella::testing
