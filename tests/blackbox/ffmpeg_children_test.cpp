// FFmpeg children never outlive the server nor hold what is its own: a
// server killed (SIGKILL, no chance to tidy up) in the middle of a
// conversion leaves no FFmpeg behind, and a server started again at once on
// the same port gets it.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/blackbox/matroska_fixture.h"
#include "tests/blackbox/transcribe_support.h"

namespace orvella::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string proc_text(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Fields of /proc/PID/stat after the command's closing parenthesis: state,
// parent, process group, ...
std::vector<std::string> stat_fields(pid_t pid) {
  const auto stat = proc_text(pid, "stat");
  std::vector<std::string> fields;
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(stat.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Gone, or dead and not reaped yet by whoever inherited it.
bool ended(pid_t pid) {
  const auto fields = stat_fields(pid);
  return fields.empty() || fields[0] == "Z" || fields[0] == "X";
}

// The first child of `server` running `command`, waited for up to `timeout`.
std::optional<pid_t> child_running(pid_t server, const std::string& command, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(server) + "/task", ec)) {
      std::ifstream in(task.path() / "children");
      for (pid_t pid; in >> pid;)
        if (proc_text(pid, "comm") == command) return pid;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// What the process's descriptors point at ("socket:[123]", "pipe:[4]", paths).
std::vector<std::string> descriptor_targets(pid_t pid) {
  std::vector<std::string> targets;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    targets.push_back(fs::read_symlink(fd.path(), ec).string());
  return targets;
}

TEST(FFmpegChildren, ServerKilledDuringAConversionLeavesNoChildAndItsPort) {
  AudioFixtures audio;
  // Decodes one sample at a time: a conversion of tens of seconds.
  const auto slow = audio.dir() / "slow.mkv";
  write_one_byte_packet_matroska(slow, 600'000, 8);
  const auto slow_bytes = read_bytes(slow);
  const auto port = pick_free_port();
  auto first = std::make_unique<ModelServer>(ModelServer::Setup{.extra_args = {"--ffmpeg-timeout", "600"}, .port = port});
  ASSERT_TRUE(first->ready()) << first->errors();
  auto upload = std::async(std::launch::async, [&server = *first, &slow_bytes] {
    try {
      server.post("/transcribe", {file_part("slow.mkv", slow_bytes)});
    } catch (const std::exception&) {
      // The server was killed under it.
    }
  });
  const auto ffmpeg = child_running(first->pid(), "ffmpeg", 60s);
  ASSERT_TRUE(ffmpeg) << first->log();

  // In a process group of its own, holding none of the server's sockets.
  const auto fields = stat_fields(*ffmpeg);
  ASSERT_GE(fields.size(), 3u);
  EXPECT_EQ(fields[2], std::to_string(*ffmpeg));
  for (const auto& target : descriptor_targets(*ffmpeg)) EXPECT_FALSE(target.starts_with("socket:")) << target;

  first->process().kill();
  const auto killed_at = std::chrono::steady_clock::now();
  ModelServer second({.port = port});
  ASSERT_TRUE(second.ready()) << second.errors();
  EXPECT_EQ(second.get("/health").status, 200u);
  std::cout << "restarted on the same port in "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - killed_at).count() << " s\n";
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!ended(*ffmpeg) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended(*ffmpeg)) << proc_text(*ffmpeg, "stat");
  upload.get();
}

}  // namespace
}  // namespace orvella::testing
