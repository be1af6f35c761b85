// Streamed answers to an HTTP/1.0 client, as nginx asks its upstream by
// default: the events go out as they are made, without chunks, the body
// ending where the server closes the connection. The server runs on the
// real ONNX Runtime slowed down per model run, so that recognising a
// recording of several chunks takes a few seconds and the test can tell a
// live stream from one answer sent at the end.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/audio_fixtures.h"
#include "tests/support/http_client.h"
#include "tests/support/model_server.h"
#include "tests/support/multipart.h"
#include "tests/blackbox/transcribe_support.h"

namespace orvella::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int CHUNKS = 6;
// Two-second chunks; each second of a chunk holds a burst the test
// recognizer hears as "Hello world.".
const std::vector<std::string> CHUNK_ARGS = {"--chunk-seconds", "2", "--chunk-at-silence=false"};

std::string recording(AudioFixtures& audio) {
  WavSpec talk{.seconds = 2.0 * CHUNKS};
  // 25 encoder frames per chunk; the first loud frame must be even.
  for (int chunk = 0; chunk < CHUNKS; ++chunk)
    talk.sample_bursts.push_back(loud_encoder_frames(25 * chunk + (chunk % 2 == 0 ? 4 : 5), 3));
  return read_bytes(audio.wav("talk.wav", talk));
}

ModelServer::Setup slowed(std::vector<std::string> args) {
  return {.extra_args = std::move(args),
          .env = {{"ORT_DYLIB_PATH", ORVELLA_SLOW_RUNTIME}, {"SLOW_ORT_RUN_MS", "15"}}};
}

// Sends an HTTP/1.0 request and reads until the server closes the
// connection; `arrived` sees everything received so far after each read.
struct Exchange {
  std::string bytes;
  boost::system::error_code end;  // how the reading ended
};

Exchange http10(std::uint16_t port, const std::string& request, const std::function<void(const std::string&)>& arrived) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(request));
  Exchange exchange;
  char buffer[4096];
  for (;;) {
    const auto n = socket.read_some(asio::buffer(buffer), exchange.end);
    if (n > 0) {
      exchange.bytes.append(buffer, n);
      arrived(exchange.bytes);
    }
    if (exchange.end) break;
  }
  return exchange;
}

std::string head_of(const std::string& bytes) { return bytes.substr(0, bytes.find("\r\n\r\n") + 2); }
std::string body_of(const std::string& bytes) {
  const auto end = bytes.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : bytes.substr(end + 4);
}

std::string last_chunk_line() { return "Chunk " + std::to_string(CHUNKS) + " of " + std::to_string(CHUNKS) + " done"; }

// What a streamed head to an HTTP/1.0 client must and must not say.
void expect_close_delimited_head(const std::string& head) {
  EXPECT_TRUE(head.starts_with("HTTP/1.0 200 OK\r\n")) << head;
  EXPECT_NE(head.find("X-Accel-Buffering: no\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
}

TEST(Http10Stream, TranscriptionDeltasArriveWhileLaterChunksAreRecognised) {
  AudioFixtures audio;
  ModelServer server(slowed(CHUNK_ARGS));
  ASSERT_TRUE(server.ready()) << server.errors();
  const auto form = multipart_body({file_part("talk.wav", recording(audio)), form_field("model", "whisper-1"),
                                    form_field("stream", "true")});
  // Keep-alive asked for: a body without chunks must end with the connection all the same.
  const std::string request = "POST /v1/audio/transcriptions HTTP/1.0\r\nConnection: keep-alive\r\nContent-Type: " +
                              form.content_type() + "\r\nContent-Length: " + std::to_string(form.body.size()) +
                              "\r\n\r\n" + form.body;
  std::string log_at_first_delta;
  const auto exchange = http10(server.port(), request, [&](const std::string& bytes) {
    if (log_at_first_delta.empty() && bytes.find("transcript.text.delta") != std::string::npos)
      log_at_first_delta = server.log() + " ";
  });

  ASSERT_FALSE(log_at_first_delta.empty()) << exchange.bytes;
  EXPECT_EQ(log_at_first_delta.find(last_chunk_line()), std::string::npos)
      << "the first delta came only after the last chunk:\n" << log_at_first_delta;
  EXPECT_EQ(exchange.end, asio::error::eof) << exchange.end.message();
  expect_close_delimited_head(head_of(exchange.bytes));
  const auto body = body_of(exchange.bytes);
  std::vector<std::string> deltas;
  std::string done;
  for (std::size_t at = 0; (at = body.find("data: ", at)) != std::string::npos;) {
    const auto end = body.find("\n\n", at);
    ASSERT_NE(end, std::string::npos) << body;
    const auto event = nlohmann::json::parse(body.substr(at + 6, end - at - 6));
    if (event["type"] == "transcript.text.delta") deltas.push_back(event["delta"]);
    if (event["type"] == "transcript.text.done") done = event["text"];
    at = end;
  }
  EXPECT_EQ(deltas.size(), static_cast<std::size_t>(CHUNKS)) << body;
  std::string joined;
  for (const auto& delta : deltas) joined += delta;
  EXPECT_EQ(joined, done) << body;
  EXPECT_TRUE(body.ends_with("\n\n")) << body;
  EXPECT_EQ(server.leftovers(), std::vector<std::string>{});
}

TEST(Http10Stream, JobEventsArriveWhileTheJobRuns) {
  AudioFixtures audio;
  ModelServer server(slowed(CHUNK_ARGS));
  ASSERT_TRUE(server.ready()) << server.errors();
  const auto submitted =
      server.post("/v1/jobs", {file_part("talk.wav", recording(audio)), form_field("task", "transcribe")});
  ASSERT_EQ(submitted.status, 202u) << submitted.body;
  const std::string id = nlohmann::json::parse(submitted.body)["id"];

  std::string log_at_first_segment;
  const auto exchange =
      http10(server.port(), "GET /v1/jobs/" + id + "/events HTTP/1.0\r\n\r\n", [&](const std::string& bytes) {
        if (log_at_first_segment.empty() && bytes.find("event: segment") != std::string::npos)
          log_at_first_segment = server.log() + " ";
      });

  ASSERT_FALSE(log_at_first_segment.empty()) << exchange.bytes;
  EXPECT_EQ(log_at_first_segment.find(last_chunk_line()), std::string::npos)
      << "the first segment came only after the last chunk:\n" << log_at_first_segment;
  EXPECT_EQ(exchange.end, asio::error::eof) << exchange.end.message();
  const auto head = head_of(exchange.bytes);
  expect_close_delimited_head(head);
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
  const auto body = body_of(exchange.bytes);
  EXPECT_TRUE(body.starts_with("retry: 1000\n\nid: 0\nevent: state\n")) << body;
  EXPECT_NE(body.find("event: succeeded\n"), std::string::npos) << body;
  EXPECT_TRUE(body.ends_with("\n\n")) << body;
}

// HTTP/1.1 keeps its chunks and its kept connection, and says the same to proxies.
TEST(Http10Stream, Http11StreamsStayChunkedWithTheSameProxyHeader) {
  AudioFixtures audio;
  ModelServer server;
  ASSERT_TRUE(server.ready()) << server.errors();
  const auto clip = read_bytes(audio.wav("clip.wav", {.seconds = 1.0, .sample_bursts = {loud_encoder_frames(4, 3)}}));
  const auto form = multipart_body({file_part("clip.wav", clip), form_field("stream", "true")});
  HttpClient client(server.port(), {.keep_alive = true});
  const auto reply = client.post("/v1/audio/transcriptions", form.body, form.content_type());
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(reply.header("X-Accel-Buffering"), "no");
  EXPECT_TRUE(reply.keep_alive);
  EXPECT_NE(reply.body.find("transcript.text.done"), std::string::npos) << reply.body;
}

}  // namespace
}  // namespace orvella::testing
