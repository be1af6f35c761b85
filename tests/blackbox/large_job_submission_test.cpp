// A large job submission keeps the server answering: a 1 GiB upload received
// into a temporary directory on another file system than the data directory
// (a tmpfs) is copied into the job store while /health, /ready and /metrics
// are asked every 50 ms. The copy and its sync run outside the store's lock
// and off the I/O threads, and the job counts /metrics shows are kept, not
// asked of the store, so none of those answers waits for the disk.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"
#include "tests/support/multipart.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/server_process.h"

namespace orvella::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint64_t UPLOAD_BYTES = 1ull << 30;
constexpr long TMPFS_MAGIC_NUMBER = 0x01021994;

// A directory of its own on /dev/shm (a tmpfs), removed with what it holds.
class TmpfsDir {
 public:
  TmpfsDir() {
    std::string name = "/dev/shm/orvella-test-XXXXXX";
    if (::mkdtemp(name.data())) path_ = name;
  }
  ~TmpfsDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

bool on_tmpfs(const std::filesystem::path& path) {
  struct statfs info {};
  return ::statfs(path.c_str(), &info) == 0 && info.f_type == TMPFS_MAGIC_NUMBER;
}

dev_t device_of(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_dev : 0;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// POST /v1/jobs with a file part of `bytes` zero bytes, streamed so that the
// test never holds the upload in memory; the status of the answer (0 when
// the exchange failed).
unsigned submit_zeros(std::uint16_t port, std::uint64_t bytes) {
  static constexpr std::string_view MARK = "\x01the file\x01";
  const auto form = multipart_body({form_field("task", "transcribe"),
                                    {.name = "file", .filename = "big.wav", .content = std::string(MARK),
                                     .content_type = "audio/wav"}});
  const auto at = form.body.find(MARK);
  const std::string before = form.body.substr(0, at);
  const std::string after = form.body.substr(at + MARK.size());
  const std::string head = "POST /v1/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " +
                           form.content_type() + "\r\nContent-Length: " +
                           std::to_string(before.size() + bytes + after.size()) + "\r\n\r\n";
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  unsigned status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && send_all(fd, head) &&
      send_all(fd, before)) {
    // Silence in a WAV (16 kHz, 16-bit mono): the submission probes what it keeps.
    std::string piece(1 << 20, '\0');
    const auto le = [&piece](std::size_t at, std::uint32_t value, int size) {
      for (int i = 0; i < size; ++i) piece[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    };
    piece.replace(0, 4, "RIFF");
    le(4, static_cast<std::uint32_t>(bytes - 8), 4);
    piece.replace(8, 8, "WAVEfmt ");
    le(16, 16, 4);
    le(20, 1, 2);
    le(22, 1, 2);
    le(24, 16000, 4);
    le(28, 32000, 4);
    le(32, 2, 2);
    le(34, 16, 2);
    piece.replace(36, 4, "data");
    le(40, static_cast<std::uint32_t>(bytes - 44), 4);
    bool sent = true;
    for (std::uint64_t left = bytes; sent && left > 0; left -= std::min<std::uint64_t>(left, piece.size())) {
      sent = send_all(fd, std::string_view(piece).substr(0, std::min<std::uint64_t>(left, piece.size())));
      if (left == bytes) std::fill_n(piece.begin(), 44, '\0');  // the header once, at the start
    }
    std::string reply;
    char buffer[4096];
    for (ssize_t got; sent && send_all(fd, after) && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      reply.append(buffer, static_cast<std::size_t>(got));
    if (reply.rfind("HTTP/1.1 ", 0) == 0) status = static_cast<unsigned>(std::stoul(reply.substr(9, 3)));
  }
  ::close(fd);
  return status;
}

struct Probe {
  std::string target;
  milliseconds took;
  unsigned status;
};

Probe probe(std::uint16_t port, const std::string& target) {
  const auto start = Clock::now();
  const auto reply = HttpClient(port, {.timeout = std::chrono::seconds(30)}).get(target);
  return {target, std::chrono::duration_cast<milliseconds>(Clock::now() - start), reply.status};
}

TEST(LargeJobSubmission, HealthReadyAndMetricsAnswerWhileTheUploadIsCopiedIntoPlace) {
  TmpfsDir tmp;
  ASSERT_FALSE(tmp.path().empty()) << "cannot make a directory in /dev/shm";
  ASSERT_TRUE(on_tmpfs(tmp.path())) << "/dev/shm is not a tmpfs";
  ScratchDir data;
  ASSERT_NE(device_of(tmp.path()), device_of(data.path())) << "the data directory must be on another file system";
  ServerProcess server({.args = {"--host", "127.0.0.1", "-d", ORVELLA_TEST_MODELS, "--ffmpeg", "/usr/bin/ffmpeg", "--data-dir",
                                 data.path().string()},
                        .env = {{"TMPDIR", tmp.path().string()}}});
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  // A second, idle server probed alternately as a control: on a machine
  // other work keeps busy, its slowest answer is the scheduling noise the
  // bound allows on top of the required 100 ms.
  ServerProcess control({.args = {"--host", "127.0.0.1"}});
  ASSERT_TRUE(control.wait_until_ready()) << control.stderr_text();

  std::atomic<bool> submitting{true};
  unsigned submitted = 0;
  std::thread client([&] {
    submitted = submit_zeros(server.port(), UPLOAD_BYTES);
    submitting = false;
  });
  std::vector<Probe> probes;
  milliseconds control_slowest{0};
  while (submitting) {
    for (const std::string target : {"/health", "/ready", "/metrics"}) probes.push_back(probe(server.port(), target));
    control_slowest = std::max(control_slowest, probe(control.port(), "/health").took);
    std::this_thread::sleep_for(milliseconds(50));
  }
  client.join();
  // The answer comes once the upload is in the store (copied across file
  // systems and synced): the probes covered that copy.
  ASSERT_EQ(submitted, 202u) << server.stdout_text();
  ASSERT_GE(probes.size(), 30u) << "the submission ended too soon to probe";

  const milliseconds bound = milliseconds(100) + control_slowest;
  milliseconds slowest{0};
  std::string late;
  for (const auto& p : probes) {
    EXPECT_EQ(p.status, 200u) << p.target;
    slowest = std::max(slowest, p.took);
    if (p.took > bound) late += " " + p.target + " " + std::to_string(p.took.count()) + " ms";
  }
  EXPECT_TRUE(late.empty()) << "answers over " << bound.count() << " ms:" << late;
  ::testing::Test::RecordProperty("probes", static_cast<int>(probes.size()));
  ::testing::Test::RecordProperty("slowest_ms", static_cast<int>(slowest.count()));
  ::testing::Test::RecordProperty("control_slowest_ms", static_cast<int>(control_slowest.count()));
  std::cout << probes.size() << " probes, slowest " << slowest.count() << " ms, control slowest "
            << control_slowest.count() << " ms\n";
}

}  // namespace
}  // namespace orvella::testing
