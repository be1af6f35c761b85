// Slow clients at the open-file limit: connections that send a request
// header one byte at a time must not keep new clients out. The server runs
// under `prlimit --nofile=1024`; the slow clients come from 127.0.0.2 and the
// health checks from 127.0.0.1 and from 127.0.0.2 itself.
//
// ClientsAtTheFileLimit runs by default; SlowClientTable (1,500 slow
// connections for 25 s) is left out of the default run, as every suite named
// Slow*: ./build/tests/test_blackbox --gtest_filter='SlowClientTable*'

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/blackbox/transcribe_support.h"

namespace orvella::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* SLOW_ADDRESS = "127.0.0.2";

int connect_from(const char* source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// GET /health on a new connection from `source`: the time to a complete
// 200 answer, or nothing when it failed or took longer than the timeout.
std::optional<Clock::duration> timed_health(const char* source, std::uint16_t port,
                                            std::chrono::milliseconds timeout = 5000ms) {
  const auto start = Clock::now();
  const int fd = connect_from(source, port);
  if (fd < 0) return std::nullopt;
  const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string answer;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    while (Clock::now() - start < timeout) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!answer.starts_with("HTTP/1.1 200") || answer.find("\r\n\r\n") == std::string::npos) return std::nullopt;
  return Clock::now() - start;
}

// Connections from SLOW_ADDRESS that each send one more byte of a request
// header every `interval`, never finishing it.
class SlowClients {
 public:
  SlowClients(std::uint16_t port, std::size_t count, std::chrono::milliseconds interval) {
    for (std::size_t i = 0; i < count; ++i) {
      const int fd = connect_from(SLOW_ADDRESS, port);
      if (fd < 0) break;
      if (::send(fd, "G", 1, MSG_NOSIGNAL) != 1) {
        ::close(fd);
        continue;
      }
      fds_.push_back(fd);
    }
    trickle_ = std::thread([this, interval] {
      const std::string header = "ET /health HTTP/1.1\r\nHost: slow.example\r\nX-Padding: ";
      std::size_t at = 0;
      while (!stop_) {
        for (int slept = 0; slept < interval.count() / 50 && !stop_; ++slept) std::this_thread::sleep_for(50ms);
        const char byte = at < header.size() ? header[at] : 'x';
        ++at;
        for (int fd : fds_) ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    });
  }
  ~SlowClients() {
    stop_ = true;
    trickle_.join();
    for (int fd : fds_) ::close(fd);
  }
  std::size_t opened() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread trickle_;
};

bool allow_open_files(rlim_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= needed;
}

// The real binary under prlimit --nofile=1024.
std::unique_ptr<ServerProcess> start_at_1024_files(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--nofile=1024", ORVELLA_BINARY, "--host", "127.0.0.1", "-d", ORVELLA_TEST_MODELS};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<ServerProcess>(ServerOptions{.args = args, .binary = "/usr/bin/prlimit"});
}

// Health checks on new connections, alternating between the two addresses,
// all answered within a second, the median under 100 ms.
void expect_health_answered(std::uint16_t port, int checks, std::chrono::milliseconds spacing) {
  std::vector<Clock::duration> latencies;
  for (int i = 0; i < checks; ++i) {
    const char* source = i % 2 ? SLOW_ADDRESS : "127.0.0.1";
    const auto took = timed_health(source, port);
    ASSERT_TRUE(took) << "health check " << i << " from " << source;
    EXPECT_LT(*took, 1s) << "health check " << i << " from " << source;
    latencies.push_back(*took);
    std::this_thread::sleep_for(spacing);
  }
  std::sort(latencies.begin(), latencies.end());
  EXPECT_LT(latencies[latencies.size() / 2], 100ms) << "median of " << checks;
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::cout << checks << " health checks: median " << ms(latencies[latencies.size() / 2]) << " ms, slowest "
            << ms(latencies.back()) << " ms\n";
}

// A table much smaller than the slow crowd: newcomers take the places of the
// oldest slow connections instead of being turned away.
TEST(ClientsAtTheFileLimit, FullTableMakesRoomForNewClients) {
  ASSERT_TRUE(allow_open_files(1000));
  auto server = start_at_1024_files({"--max-connections", "100", "--max-connections-per-ip", "0"});
  ASSERT_TRUE(server->wait_until_ready()) << server->stderr_text();
  SlowClients slow(server->port(), 300, 2000ms);
  ASSERT_EQ(slow.opened(), 300u);
  expect_health_answered(server->port(), 20, 100ms);
  EXPECT_TRUE(server->wait_for_stdout("connection table full, closing connections still waiting for a request header"))
      << server->stdout_text();
  EXPECT_EQ(server->stdout_text().find("accept error"), std::string::npos);
}

// The cap per address: one address cannot take every place.
TEST(ClientsAtTheFileLimit, OneAddressHoldsAtMostItsShare) {
  auto server = start_at_1024_files({"--max-connections-per-ip", "20"});
  ASSERT_TRUE(server->wait_until_ready()) << server->stderr_text();
  EXPECT_TRUE(server->wait_for_stdout("Accepting at most 896 connections, 20 from one address"))
      << server->stdout_text();
  EXPECT_NE(server->stdout_text().find(
                "open-file limit 1024 leaves room for 896 connections (128 kept for files and children), not "
                "--max-connections 4096"),
            std::string::npos)
      << server->stdout_text();

  std::vector<int> fds;
  for (int i = 0; i < 60; ++i) {
    const int fd = connect_from(SLOW_ADDRESS, server->port());
    ASSERT_GE(fd, 0);
    ::send(fd, "G", 1, MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  // The first 40 were closed to make room for the last 20.
  std::this_thread::sleep_for(500ms);
  int closed = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    if (::poll(&p, 1, 0) > 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) ++closed;
  }
  EXPECT_EQ(closed, 40);
  for (int fd : fds) ::close(fd);
  expect_health_answered(server->port(), 6, 50ms);
}

// The attack as reported: 1,500 connections from one address, one header
// byte every 10 s, the server at 1024 open files with its defaults.
TEST(SlowClientTable, HealthAnsweredBesideFifteenHundredSlowConnections) {
  ASSERT_TRUE(allow_open_files(1700));
  auto server = start_at_1024_files({});
  ASSERT_TRUE(server->wait_until_ready()) << server->stderr_text();
  SlowClients slow(server->port(), 1500, 10000ms);
  ASSERT_EQ(slow.opened(), 1500u);
  // 25 s: two rounds of trickled bytes, within the header timeout.
  expect_health_answered(server->port(), 50, 500ms);
  EXPECT_EQ(server->stdout_text().find("accept error"), std::string::npos);
}

}  // namespace
}  // namespace orvella::testing
