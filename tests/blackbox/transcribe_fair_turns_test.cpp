// Requests take turns at the recognizer chunk by chunk: a short clip sent
// while a long recording is being transcribed is answered first, after
// waiting for at most the chunk in progress; every chunk's progress is logged.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/blackbox/transcribe_support.h"

namespace orvella::testing {
namespace {

constexpr std::string_view ENGINE = "orvella::transcriber::engine";

struct ChunkLine {
  std::size_t index, total;
  double seconds, audio, waited;
};

std::vector<ChunkLine> chunk_lines(const std::string& log) {
  static const std::regex line(
      R"(^Chunk (\d+) of (\d+) done in ([0-9.]+)s \(([0-9.]+)s of audio at [0-9.]+s, waited ([0-9.]+)s for the model\)$)");
  std::vector<ChunkLine> lines;
  for (const auto& message : log_messages(log, ENGINE)) {
    std::smatch m;
    if (std::regex_match(message, m, line))
      lines.push_back({std::stoul(m[1]), std::stoul(m[2]), std::stod(m[3]), std::stod(m[4]), std::stod(m[5])});
  }
  return lines;
}

TEST(TranscribeFairTurns, AShortClipWaitsForOneChunkNotTheWholeRecording) {
  AudioFixtures audio;
  // Twenty minutes in 5-second chunks: 240 turns at the recognizer.
  const auto long_upload = read_bytes(audio.wav(
      "long.wav", {.seconds = 1200.0, .sample_bursts = {loud_encoder_frames(126, 3), loud_encoder_frames(14000, 3)}}));
  const auto clip_upload = read_bytes(audio.wav("clip.wav", {.seconds = 2.0, .sample_bursts = {loud_encoder_frames(4, 6)}}));
  TranscribeServer server({.extra_args = {"--chunk-seconds", "5", "--chunk-at-silence=false"}});
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();

  std::atomic<bool> long_answered = false;
  HttpReply long_reply;
  std::thread long_client([&] {
    const auto form = multipart_body({file_part("long.wav", long_upload)});
    long_reply = HttpClient(server.port()).post("/transcribe", form.body, form.content_type());
    long_answered = true;
  });
  ASSERT_TRUE(server.wait_for_log_count("Chunk 3 of 240 done", 1, std::chrono::seconds(120))) << server.log();
  const auto clip_form = multipart_body({file_part("clip.wav", clip_upload)});
  const auto clip_reply = HttpClient(server.port()).post("/transcribe", clip_form.body, clip_form.content_type());
  const bool clip_first = !long_answered;
  long_client.join();

  ASSERT_EQ(clip_reply.status, 200) << clip_reply.body;
  ASSERT_EQ(long_reply.status, 200) << long_reply.body;
  EXPECT_TRUE(clip_first) << "the clip waited for the whole recording";
  EXPECT_NE(clip_reply.body.find(R"("full_text":"Hello world. Hello world.")"), std::string::npos) << clip_reply.body;
  EXPECT_NE(long_reply.body.find(R"("chunks":240)"), std::string::npos);

  const auto lines = chunk_lines(server.log());
  std::vector<ChunkLine> long_lines;
  std::optional<ChunkLine> clip_line;
  for (const auto& l : lines) {
    if (l.total == 240) long_lines.push_back(l);
    if (l.total == 1) clip_line = l;
  }
  // One progress line per chunk, in order.
  ASSERT_EQ(long_lines.size(), 240u) << server.log();
  for (std::size_t i = 0; i < long_lines.size(); ++i) EXPECT_EQ(long_lines[i].index, i + 1);
  ASSERT_TRUE(clip_line) << server.log();
  double slowest_chunk = 0.0;
  for (const auto& l : long_lines) slowest_chunk = std::max(slowest_chunk, l.seconds);
  // At most the chunk in progress, with room for a busy machine.
  EXPECT_LE(clip_line->waited, 3 * slowest_chunk + 1.0) << "slowest chunk " << slowest_chunk << " s";

  // Neither request asked to keep the model: the clip left it to the long
  // recording still using it, which unloaded it at its end. One load in all.
  const auto messages = log_messages(server.log(), ENGINE);
  EXPECT_TRUE(contains(messages, "Keeping model loaded: other requests are using it")) << server.log();
  EXPECT_EQ(count_of(server.log(), "Unloading model after transcription to free memory"), 1u);
  EXPECT_EQ(count_of(server.log(), "Loading model (persist_model=false"), 1u);
}

}  // namespace
}  // namespace orvella::testing
