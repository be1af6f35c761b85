// A job's event stream read as a browser's EventSource reads it: numbered
// events, a reconnect with Last-Event-ID that resumes exactly after the last
// event received (the two streams together are the uninterrupted one, no
// event twice, none missing), and 204 for a reconnect after the end.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/blackbox/jobs_support.h"
#include "tests/support/audio_fixtures.h"

namespace orvella::testing {
namespace {

struct StreamEvent {
  std::optional<std::uint64_t> id;
  std::string name;
  std::string data;
  bool operator==(const StreamEvent&) const = default;
};

// Segments and the final event: what every follower of the job gets alike
// (state and progress tell the job as it is when they are sent).
bool lasting(const StreamEvent& event) { return event.name != "state" && event.name != "progress"; }

struct EventStream {
  std::optional<std::uint64_t> retry;
  std::vector<StreamEvent> events;  // complete ones, in order
};

EventStream parse_stream(const std::string& text) {
  EventStream stream;
  StreamEvent current;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    if (line.rfind("retry: ", 0) == 0) stream.retry = std::stoull(line.substr(7));
    if (line.rfind("id: ", 0) == 0) current.id = std::stoull(line.substr(4));
    if (line.rfind("event: ", 0) == 0) current.name = line.substr(7);
    if (line.rfind("data: ", 0) == 0) current.data = line.substr(6);
    if (line.empty() && !current.name.empty()) {
      stream.events.push_back(current);
      current = {};
    }
  }
  return stream;
}

// A body sent with chunked transfer coding, as far as it arrived.
std::string dechunked(std::string_view raw) {
  std::string body;
  for (;;) {
    const auto line_end = raw.find("\r\n");
    if (line_end == std::string_view::npos) return body;
    const std::size_t size = std::stoul(std::string(raw.substr(0, line_end)), nullptr, 16);
    if (size == 0) return body;
    raw.remove_prefix(line_end + 2);
    body.append(raw.substr(0, std::min(size, raw.size())));
    if (raw.size() < size + 2) return body;
    raw.remove_prefix(size + 2);
  }
}

struct Followed {
  unsigned status = 0;
  EventStream stream;
};

// GET the job's events on a connection of its own, sending `last_event_id`
// when given, until the `segments`-th segment event arrived (then the client
// leaves, as one that lost its network, with the events up to that one) or
// the stream ended.
Followed follow(std::uint16_t port, const std::string& id, std::optional<std::uint64_t> last_event_id,
                std::size_t segments = SIZE_MAX) {
  std::string request = "GET /v1/jobs/" + id + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n";
  if (last_event_id) request += "Last-Event-ID: " + std::to_string(*last_event_id) + "\r\n";
  request += "\r\n";
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  Followed out;
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      raw.append(buffer, static_cast<std::size_t>(got));
      const auto head_end = raw.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      out.status = static_cast<unsigned>(std::stoul(raw.substr(9, 3)));
      if (out.status != 200) break;
      out.stream = parse_stream(dechunked(std::string_view(raw).substr(head_end + 4)));
      // The connection is lost right after the last segment wanted: what came
      // with it in the same read never reached the client.
      std::size_t seen = 0;
      const auto cut = std::find_if(out.stream.events.begin(), out.stream.events.end(),
                                    [&](const StreamEvent& e) { return e.name == "segment" && ++seen == segments; });
      if (cut != out.stream.events.end()) {
        out.stream.events.erase(cut + 1, out.stream.events.end());
        break;
      }
      // The last chunk of a chunked body: the stream ended.
      if (raw.ends_with("\r\n0\r\n\r\n")) break;
    }
  }
  ::close(fd);
  return out;
}

std::vector<StreamEvent> lasting_events(const std::vector<StreamEvent>& events) {
  std::vector<StreamEvent> out;
  std::copy_if(events.begin(), events.end(), std::back_inserter(out), lasting);
  return out;
}

// Each case cuts the first stream after a number of segments; the job is
// followed from its start, while it runs.
TEST(JobEventResume, TwoStreamsJoinedAtTheCutAreTheUninterruptedOne) {
  AudioFixtures audio;
  JobsServer server({.extra_args = {"--chunk-seconds", "2", "--chunk-at-silence=false"}});
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  const auto wav = read_bytes(audio.wav("talk.wav", forty_second_talk()));
  for (const std::size_t cut : {1u, 3u}) {
    SCOPED_TRACE(cut);
    const auto id = server.submit(transcription_job(wav));
    ASSERT_FALSE(id.empty());
    const auto first = follow(server.port(), id, std::nullopt, cut);
    ASSERT_EQ(first.status, 200u);
    EXPECT_EQ(first.stream.retry, 1000u);
    ASSERT_FALSE(first.stream.events.empty());
    const auto& last = first.stream.events.back();
    ASSERT_EQ(last.name, "segment");
    ASSERT_TRUE(last.id);
    const auto second = follow(server.port(), id, *last.id);
    ASSERT_EQ(second.status, 200u);
    ASSERT_FALSE(second.stream.events.empty());
    EXPECT_EQ(second.stream.events.front().name, "state");
    EXPECT_EQ(second.stream.events.front().id, last.id);

    // After the end: the same job followed from its start in one go.
    ASSERT_EQ(server.wait_until_finished(id).at("status"), "succeeded");
    const auto whole = follow(server.port(), id, std::nullopt);
    ASSERT_EQ(whole.status, 200u);
    auto joined = lasting_events(first.stream.events);
    for (const auto& event : lasting_events(second.stream.events)) joined.push_back(event);
    const auto expected = lasting_events(whole.stream.events);
    ASSERT_GE(expected.size(), cut + 2) << "too few segments to cut the stream in the middle";
    EXPECT_EQ(joined, expected);
    // Every event is numbered, in order: segments 1, 2, ..., then the final one.
    for (const auto* stream : {&first.stream, &second.stream, &whole.stream})
      for (std::size_t i = 0; i < stream->events.size(); ++i) {
        ASSERT_TRUE(stream->events[i].id) << stream->events[i].name;
        if (i > 0) {
          EXPECT_GE(*stream->events[i].id, *stream->events[i - 1].id);
        }
      }
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i].id, i + 1) << expected[i].name;
    EXPECT_EQ(expected.back().name, "succeeded");

    // A reconnect after the final event: nothing more, 204 (an EventSource
    // stops); after the last segment only: the final event.
    const auto final_id = *expected.back().id;
    EXPECT_EQ(follow(server.port(), id, final_id).status, 204u);
    const auto tail = follow(server.port(), id, final_id - 1);
    ASSERT_EQ(tail.status, 200u);
    ASSERT_EQ(tail.stream.events.size(), 2u);
    EXPECT_EQ(tail.stream.events[0].name, "state");
    EXPECT_EQ(tail.stream.events[1], expected.back());
  }
}

}  // namespace
}  // namespace orvella::testing
