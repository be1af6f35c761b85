// Every file a /transcribe request creates in the temporary directory (the
// upload, the converted WAV, the chunks) is gone once the request is over:
// after successes, failures, and clients that went away.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/blackbox/transcribe_support.h"

namespace orvella::testing {
namespace {

// Opens a connection, sends the bytes and closes it without reading.
void send_and_hang_up(std::uint16_t port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(sent, 0);
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  ::close(fd);
}

std::string request_bytes(const MultipartBody& form, std::size_t body_bytes_sent) {
  return "POST /transcribe HTTP/1.1\r\nHost: x\r\nContent-Type: " + form.content_type() +
         "\r\nContent-Length: " + std::to_string(form.body.size()) + "\r\n\r\n" + form.body.substr(0, body_bytes_sent);
}

// Waits until every request the server started has finished or was abandoned.
bool all_requests_finished(TranscribeServer& server) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto log = server.log();
    if (count_of(log, "started processing request") ==
        count_of(log, "finished processing request") + count_of(log, "request abandoned"))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(TranscribeTempFiles, NothingIsLeftBehind) {
  AudioFixtures audio;
  TranscribeServer server;
  ScratchDir empty_models;
  TranscribeServer no_model({.model_dir = empty_models.path()});
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  ASSERT_TRUE(no_model.ready()) << no_model.process().stderr_text();

  const auto clip_wav = audio.wav("clip.wav", two_sentences());
  const auto clip = read_bytes(clip_wav);
  const auto stereo = read_bytes(audio.convert(clip_wav, "stereo.wav", {"-ar", "44100", "-ac", "2"}));
  const auto mp3_16k = read_bytes(audio.convert(clip_wav, "mono16k.mp3"));
  const std::string not_audio = "plain words";
  // Read as it is and cut into two chunks (240 s and 10 s).
  const auto long_16k = read_bytes(audio.wav(
      "long16k.wav", {.seconds = 250.0, .sample_bursts = {loud_encoder_frames(126, 3), loud_encoder_frames(3010, 3)}}));
  // Converted first, then cut into two chunks.
  const auto long_8k = read_bytes(audio.wav(
      "long8k.wav",
      {.seconds = 250.0, .bursts = {{.start = 10.0, .seconds = 0.3}, {.start = 241.0, .seconds = 0.3}}, .sample_rate = 8000}));

  struct Case {
    std::string name;
    TranscribeServer* server;
    std::string file_name;
    const std::string* content;
    unsigned status;
  };
  const Case cases[] = {
      {"read as it is", &server, "clip.wav", &clip, 200},
      {"converted", &server, "stereo.wav", &stereo, 200},
      {"chunked", &server, "long16k.wav", &long_16k, 200},
      {"converted and chunked", &server, "long8k.wav", &long_8k, 200},
      {"not audio", &server, "notes.txt", &not_audio, 400},
      {"16 kHz mono MP3, converted", &server, "mono16k.mp3", &mp3_16k, 200},
      {"converted and chunked, then no model", &no_model, "long8k.wav", &long_8k, 503},
      {"converted, then no model", &no_model, "stereo.wav", &stereo, 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [reply, log] = c.server->transcribe({file_part(c.file_name, *c.content)});
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.file_name == "long8k.wav") {
      EXPECT_NE(log.find("exceeds 240s, using chunked processing"), std::string::npos) << log;
      EXPECT_NE(log.find("Converting audio to mono 16kHz: 1ch 8000Hz"), std::string::npos) << log;
    }
  }

  // The files really go to the private directory.
  EXPECT_NE(server.log().find("Audio already in correct format: " + server.temp_dir().string() + "/.tmp"),
            std::string::npos);

  // Clients that hang up: during the upload, and after it while the engine runs.
  const auto long_form = multipart_body({file_part("long16k.wav", long_16k)});
  send_and_hang_up(server.port(), request_bytes(long_form, long_form.body.size() / 3));
  send_and_hang_up(server.port(), request_bytes(long_form, long_form.body.size()));
  const auto converted_form = multipart_body({file_part("long8k.wav", long_8k)});
  send_and_hang_up(server.port(), request_bytes(converted_form, converted_form.body.size()));
  ASSERT_TRUE(server.wait_for_log_count("Transcribing file", 8)) << server.log();

  for (auto* s : {&server, &no_model}) {
    ASSERT_TRUE(all_requests_finished(*s)) << s->log();
    EXPECT_EQ(request_files_in(s->temp_dir()), std::vector<std::string>{});
    EXPECT_TRUE(s->process().running());
  }
  // Five successes; the two clients that hung up after their upload had
  // their requests abandoned.
  EXPECT_EQ(count_of(server.log(), "Unloading model after transcription"), 5u) << server.log();
  EXPECT_EQ(count_of(server.log(), "request abandoned"), 2u) << server.log();
}

}  // namespace
}  // namespace orvella::testing
