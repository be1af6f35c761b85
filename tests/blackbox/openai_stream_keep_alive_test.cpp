// A streamed transcription whose first event is slow to come: a proxy cuts an
// answer whose headers have not arrived within its read timeout, so after 15
// seconds of nothing the stream starts with a comment line, and the events
// follow as usual. FFmpeg is a wrapper that sleeps past the interval before
// running the real one, so the conversion alone takes longer than that.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/audio_fixtures.h"
#include "tests/support/model_server.h"
#include "tests/support/multipart.h"
#include "tests/support/scratch_dir.h"

namespace orvella::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Longer than the keep-alive interval, short enough for the default run.
constexpr int CONVERSION_DELAY_SECONDS = 17;

// A directory that holds ffmpeg (a script sleeping before the real one) and
// the real ffprobe, as --ffmpeg expects.
void write_slow_ffmpeg(const std::filesystem::path& dir) {
  const std::filesystem::path real = SYSTEM_FFMPEG;
  std::ofstream(dir / "ffmpeg") << "#!/bin/sh\nsleep " << CONVERSION_DELAY_SECONDS << "\nexec " << real.string()
                                << " \"$@\"\n";
  std::filesystem::permissions(dir / "ffmpeg", std::filesystem::perms::owner_all);
  std::filesystem::create_symlink(real.parent_path() / "ffprobe", dir / "ffprobe");
}

// Every byte the server sent, with when each piece arrived.
struct Received {
  std::string bytes;
  std::vector<std::pair<std::size_t, Clock::time_point>> arrivals;  // (end offset, time)

  // When the byte at `offset` had arrived.
  Clock::time_point time_of(std::size_t offset) const {
    for (const auto& [end, at] : arrivals)
      if (offset < end) return at;
    return Clock::time_point::max();
  }
};

Received post_and_read(std::uint16_t port, std::string_view target, const MultipartBody& form) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string request = "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                              "Content-Type: " + form.content_type() + "\r\nContent-Length: " +
                              std::to_string(form.body.size()) + "\r\n\r\n" + form.body;
  asio::write(socket, asio::buffer(request));
  Received received;
  char buffer[4096];
  for (;;) {
    boost::system::error_code ec;
    const auto n = socket.read_some(asio::buffer(buffer), ec);
    if (n > 0) {
      received.bytes.append(buffer, n);
      received.arrivals.emplace_back(received.bytes.size(), Clock::now());
    }
    if (ec) break;
  }
  return received;
}

TEST(OpenAiStreamKeepAlive, SlowFirstEventStartsTheStreamWithACommentLine) {
  ScratchDir tools;
  write_slow_ffmpeg(tools.path());
  AudioFixtures audio;
  // Two channels: the conversion to mono 16 kHz cannot be skipped.
  const auto recording = read_bytes(audio.wav(
      "speech.wav", {.seconds = 1.0, .sample_bursts = {loud_encoder_frames(4, 6)}, .channels = 2}));
  ModelServer server({.with_ffmpeg = false, .extra_args = {"--ffmpeg", tools.path().string()}});
  ASSERT_TRUE(server.ready()) << server.errors();

  const auto form = multipart_body({{.name = "file", .filename = "speech.wav", .content = recording,
                                     .content_type = "audio/wav"},
                                    {.name = "model", .content = "whisper-1"},
                                    {.name = "stream", .content = "true"}});
  const auto sent = Clock::now();
  const auto received = post_and_read(server.port(), "/v1/audio/transcriptions", form);
  const auto& bytes = received.bytes;

  ASSERT_TRUE(bytes.starts_with("HTTP/1.1 200 OK\r\n")) << bytes;
  const auto head_end = bytes.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << bytes;
  EXPECT_NE(bytes.substr(0, head_end).find("Content-Type: text/event-stream"), std::string::npos) << bytes;
  const auto comment = bytes.find(": keep-alive\n\n");
  const auto delta = bytes.find(R"("type":"transcript.text.delta")");
  const auto done = bytes.find(R"({"type":"transcript.text.done","text":"Hello world. Hello world.")");
  ASSERT_NE(comment, std::string::npos) << bytes;
  ASSERT_NE(delta, std::string::npos) << bytes;
  ASSERT_NE(done, std::string::npos) << bytes;
  EXPECT_LT(comment, delta) << bytes;
  EXPECT_LT(delta, done) << bytes;
  // Nothing after done but the end of the chunked body.
  EXPECT_EQ(bytes.find("data: ", done), std::string::npos) << bytes;
  EXPECT_TRUE(bytes.ends_with("\r\n0\r\n\r\n")) << bytes;

  // The head and the comment went out together once the interval passed,
  // while the conversion was still sleeping; the delta only after it.
  const auto head_at = received.time_of(0) - sent;
  const auto comment_at = received.time_of(comment) - sent;
  const auto delta_at = received.time_of(delta) - sent;
  EXPECT_GE(head_at, 14s);
  EXPECT_LT(comment_at, std::chrono::seconds(CONVERSION_DELAY_SECONDS));
  EXPECT_GE(delta_at, std::chrono::seconds(CONVERSION_DELAY_SECONDS));
  EXPECT_EQ(server.leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvella::testing
