// Limits on what a client can make the server hold: the upload size, the
// time a client may take to send its request (or to send nothing), and the
// number of connections. Each as a client sees it, against the real binary.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/blackbox/transcribe_support.h"

namespace orvella::testing {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Connections opened by a test, each holding whatever it sent; all closed
// when this goes away.
class OpenConnections {
 public:
  explicit OpenConnections(std::uint16_t port) : port_(port) {}
  ~OpenConnections() { close_all(); }
  OpenConnections(const OpenConnections&) = delete;
  OpenConnections& operator=(const OpenConnections&) = delete;

  // Connects and sends the bytes; the descriptor, or -1.
  int open(std::string_view bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (!bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))) {
      ::close(fd);
      return -1;
    }
    fds_.push_back(fd);
    return fd;
  }
  void close_all() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  std::size_t size() const { return fds_.size(); }

 private:
  std::uint16_t port_;
  std::vector<int> fds_;
};

// Whether the server closed the connection (end of stream or reset) within the timeout.
bool closed_by_server(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Descriptors the process holds open.
std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string request_head(std::string_view content_type, std::size_t length, std::string_view extra = "") {
  return "POST /transcribe HTTP/1.1\r\nHost: x\r\nContent-Type: " + std::string(content_type) +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n" + std::string(extra) + "\r\n";
}

std::string json_error(std::string_view reason, std::string_view message) {
  return json{{"error", reason}, {"message", message}}.dump();
}

// Raises this process's own soft open-file limit to its hard limit; false
// when that leaves fewer than `needed`.
bool allow_open_files(rlim_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= needed;
}

class Limits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    audio_ = std::make_unique<AudioFixtures>();
    clip_ = read_bytes(audio_->wav("clip.wav", two_sentences()));
  }
  static void TearDownTestSuite() { audio_.reset(); }

  static std::unique_ptr<AudioFixtures> audio_;
  static std::string clip_;
};
std::unique_ptr<AudioFixtures> Limits::audio_;
std::string Limits::clip_;

TEST_F(Limits, UploadOverTheLimitIs413AndLeavesNothing) {
  const auto form = multipart_body({file_part("clip.wav", clip_)});
  // The limit counts the whole body: this one fits exactly, one byte less does not.
  TranscribeServer fits({.extra_args = {"--max-upload-bytes", std::to_string(form.body.size())}});
  TranscribeServer small({.extra_args = {"--max-upload-bytes", std::to_string(form.body.size() - 1)}});
  ASSERT_TRUE(fits.ready()) << fits.process().stderr_text();
  ASSERT_TRUE(small.ready()) << small.process().stderr_text();

  EXPECT_EQ(fits.post_form(form).reply.status, 200);
  const std::string too_large =
      json_error("Payload Too Large", "Upload larger than the limit of " + std::to_string(form.body.size() - 1) + " bytes");

  // Announced by Content-Length: refused before the body is read.
  auto [reply, log] = small.post_form(form);
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.body, too_large);
  EXPECT_FALSE(reply.keep_alive);
  EXPECT_EQ(log.find("Transcribing file"), std::string::npos) << log;

  // Chunked, so only counting finds out; a large body, of which the server
  // reads only what the limit allows (the file part is on disk by then).
  const auto big = multipart_body({file_part("big.wav", std::string(8 << 20, 'a'))});
  TranscribeServer big_limit({.extra_args = {"--max-upload-bytes", std::to_string(4 << 20)}});
  ASSERT_TRUE(big_limit.ready()) << big_limit.process().stderr_text();
  for (auto* server : {&small, &big_limit}) {
    const auto& body = server == &small ? form.body : big.body;
    std::string chunked = "POST /transcribe HTTP/1.1\r\nHost: x\r\nContent-Type: " + form.content_type() +
                          "\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 65536) {
      const auto piece = body.substr(at, 65536);
      chunked += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    const auto received = raw_exchange(server->port(), chunked, std::chrono::seconds(30));
    EXPECT_EQ(received.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << received.substr(0, 300);
    EXPECT_NE(received.find("Connection: close\r\n"), std::string::npos) << received.substr(0, 300);
    EXPECT_TRUE(server->wait_for_log_count("finished processing request", server == &small ? 2 : 1));
  }
  for (auto* server : {&fits, &small, &big_limit}) {
    EXPECT_EQ(request_files_in(server->temp_dir()), std::vector<std::string>{});
    EXPECT_EQ(HttpClient(server->port()).get("/health").status, 200);
  }
}

TEST_F(Limits, FileNamesThatCannotNameATempFileAre400) {
  TranscribeServer server;
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  const std::string message =
      "Invalid file name: its extension must be at most 200 bytes long and contain no NUL byte";
  for (const std::string& name : {std::string("clip.w\0av", 9), "clip." + std::string(300, 'a')}) {
    SCOPED_TRACE(name.size());
    auto [reply, log] = server.transcribe({file_part(name, clip_)});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, json_error("Bad Request", message));
    EXPECT_EQ(log.find("Transcribing file"), std::string::npos) << log;
    EXPECT_EQ(request_files_in(server.temp_dir()), std::vector<std::string>{});
  }
  // The longest extension that is allowed still works.
  EXPECT_EQ(server.transcribe({file_part("clip." + std::string(200, 'a'), clip_)}).reply.status, 200);
}

TEST_F(Limits, SlowClientsAreCutOff) {
  TranscribeServer server({.extra_args = {"--header-timeout", "1", "--idle-timeout", "1"}});
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();

  // A header that stalls halfway: closed after the header timeout, unanswered.
  auto start = Clock::now();
  auto received = raw_exchange(server.port(), "GET /health HTTP/1.1\r\nHost: x\r\nAcc", std::chrono::seconds(10));
  auto took = Clock::now() - start;
  EXPECT_EQ(received, "");
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));

  // A body that stalls inside the file part: 408, the connection closed, no file left.
  const auto form = multipart_body({file_part("clip.wav", clip_)});
  start = Clock::now();
  received = raw_exchange(server.port(),
                          request_head(form.content_type(), form.body.size()) + form.body.substr(0, form.body.size() / 2),
                          std::chrono::seconds(10));
  took = Clock::now() - start;
  EXPECT_EQ(received.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << received;
  EXPECT_NE(received.find("Connection: close\r\n"), std::string::npos) << received;
  EXPECT_NE(received.find(json_error("Request Timeout", "no request data received for 1 seconds")), std::string::npos)
      << received;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(server.wait_for_log_count("finished processing request", 1));
  EXPECT_EQ(request_files_in(server.temp_dir()), std::vector<std::string>{});

  // An idle keep-alive connection is closed after the idle timeout; a busy
  // one is not cut: this request takes longer than both timeouts to send.
  OpenConnections connections(server.port());
  const int idle = connections.open("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_GE(idle, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  char answer[512];
  EXPECT_GT(::recv(idle, answer, sizeof answer, 0), 0);
  EXPECT_TRUE(closed_by_server(idle, std::chrono::seconds(5)));

  const int slow = connections.open(request_head(form.content_type(), form.body.size()));
  ASSERT_GE(slow, 0);
  for (std::size_t at = 0; at < form.body.size(); at += form.body.size() / 4 + 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const auto piece = form.body.substr(at, form.body.size() / 4 + 1);
    ASSERT_EQ(::send(slow, piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
  }
  std::string reply;
  pollfd p{slow, POLLIN, 0};
  while (::poll(&p, 1, 30000) > 0) {
    const ssize_t n = ::recv(slow, answer, sizeof answer, 0);
    if (n <= 0) break;
    reply.append(answer, static_cast<std::size_t>(n));
    if (reply.find("\"chunks\":1}}}") != std::string::npos) break;
  }
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_TRUE(server.process().running());
}

TEST_F(Limits, HealthAnswersBesideThousandsOfStalledClients) {
  constexpr std::size_t STALLED = 1500;
  ASSERT_TRUE(allow_open_files(STALLED + 100)) << "this test needs to open " << STALLED << " connections";
  // The server starts with the common soft limit of 1024 open files, which
  // it must raise itself to hold them all.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  rlimit common = own;
  common.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &common), 0);
  std::unique_ptr<TranscribeServer> server;
  try {
    // All from one address: no cap per address here.
    server = std::make_unique<TranscribeServer>(TranscribeServerOptions{.extra_args = {"--max-connections-per-ip", "0"}});
  } catch (...) {
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_TRUE(server && server->ready()) << (server ? server->process().stderr_text() : "");

  OpenConnections stalled(server->port());
  for (std::size_t i = 0; i < STALLED; ++i) ASSERT_GE(stalled.open("GET /health HTTP/1.1\r\nHo"), 0) << i;
  ASSERT_TRUE(wait_until([&] { return open_descriptors(server->process().pid()) >= STALLED; }, std::chrono::seconds(20)))
      << open_descriptors(server->process().pid());

  // Each on a new connection; the machine is shared, so the median counts.
  std::vector<std::chrono::microseconds> latencies;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(HttpClient(server->port(), {.timeout = std::chrono::seconds(10)}).get("/health").status, 200);
    latencies.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
  }
  std::sort(latencies.begin(), latencies.end());
  EXPECT_LT(latencies[2], std::chrono::milliseconds(100)) << "median of 5 health requests";
  EXPECT_EQ(server->log().find("accept error"), std::string::npos) << server->log();
  stalled.close_all();
}

TEST_F(Limits, ConnectionsOverTheMaximumAreClosedAtOnce) {
  // The request layer's DEBUG line shows when the server has read a request
  // header: only then is a connection busy rather than open to eviction.
  TranscribeServer server({.extra_args = {"--max-connections", "100"}, .log_filter = "info,orvella::server=debug"});
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  // ready() connected once: wait until the server has let that connection go
  // (it would hold one of the 100 places), which shows as a steady count of
  // descriptors.
  std::size_t baseline = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        const std::size_t before = open_descriptors(server.process().pid());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        baseline = open_descriptors(server.process().pid());
        return before == baseline;
      },
      std::chrono::seconds(10)));

  // Each busy with a request (its header complete, its body awaited), so
  // none can be closed to make room.
  const auto heads_before = count_of(server.log(), "started processing request");
  OpenConnections held(server.port());
  const std::string busy = request_head("multipart/form-data; boundary=b", 1000000);
  for (int i = 0; i < 100; ++i) ASSERT_GE(held.open(busy), 0) << i;
  ASSERT_TRUE(wait_until([&] { return open_descriptors(server.process().pid()) >= baseline + 100; },
                         std::chrono::seconds(10)));
  // Accepted is not yet busy: a connection whose header the server has not
  // read yet is the one a newcomer would take the place of.
  ASSERT_TRUE(server.wait_for_log_count("started processing request", heads_before + 100, std::chrono::seconds(10)))
      << server.log();

  OpenConnections extra(server.port());
  const auto start = Clock::now();
  for (int i = 0; i < 20; ++i) {
    const int fd = extra.open("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_GE(fd, 0) << "connection " << 101 + i;
    EXPECT_TRUE(closed_by_server(fd, std::chrono::seconds(5))) << "connection " << 101 + i;
  }
  const auto burst = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
  // Reported at once, then at most once a second.
  EXPECT_TRUE(server.wait_for_log_count("connection limit reached, closing new connections limit=100 closed=1", 1))
      << server.log();
  const auto reports = count_of(server.log(), "connection limit reached");
  EXPECT_GE(reports, 1u);
  EXPECT_LE(reports, 1u + static_cast<std::size_t>(burst.count())) << server.log();

  held.close_all();
  extra.close_all();
  EXPECT_TRUE(wait_until(
      [&] {
        try {
          return HttpClient(server.port(), {.timeout = std::chrono::seconds(2)}).get("/health").status == 200;
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(10)));
  EXPECT_TRUE(server.process().running());
}

}  // namespace
}  // namespace orvella::testing
