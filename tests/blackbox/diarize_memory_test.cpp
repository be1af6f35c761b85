// Speaker analysis under a fixed address-space limit: requests waiting for
// the engine's turn hold their converted audio on disk, not in memory, so
// eight long recordings at once need no more memory than one.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/blackbox/transcribe_support.h"
#include "tests/blackbox/upload_hostile_support.h"

extern char** environ;

namespace orvella::testing {
namespace {

using json = nlohmann::json;

void run_command(std::vector<std::string> argv) {
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0)
    throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
}

HttpReply diarize(std::uint16_t port, const std::string& flac) {
  HttpClient client(port, {.timeout = std::chrono::seconds(300)});
  const auto form = multipart_body({{.name = "file", .filename = "meeting.flac", .content = flac}});
  return client.post("/diarize", form.body, form.content_type());
}

std::vector<HttpReply> diarize_at_once(std::uint16_t port, const std::string& flac, int count) {
  std::vector<std::future<HttpReply>> pending;
  for (int i = 0; i < count; ++i) pending.push_back(std::async(std::launch::async, [&] { return diarize(port, flac); }));
  std::vector<HttpReply> replies;
  for (auto& p : pending) replies.push_back(p.get());
  return replies;
}

// Ten minutes of silence: 19.2 MB of samples each. The limit leaves room
// for one request's samples (with their copies while they are read, about
// 60 MB), not for eight held at once.
TEST(DiarizeMemory, EightLongRecordingsAtOnceUnderAnAddressSpaceLimit) {
  constexpr int REQUESTS = 8;
  constexpr std::uint64_t HEADROOM_KB = 110 * 1024;
  // Two malloc arenas: the address space then follows what is allocated,
  // not how many threads allocate.
  ModelServer server({.env = {{"MALLOC_ARENA_MAX", "2"}}});
  ASSERT_TRUE(server.ready()) << server.errors();
  AudioFixtures audio;
  const auto short_flac = read_bytes(silent_flac(audio.dir(), "short.flac", 1));
  const auto long_flac = read_bytes(silent_flac(audio.dir(), "long.flac", 600));

  // Eight short requests first: the threads and sessions eight requests use exist before the limit is measured.
  for (const auto& reply : diarize_at_once(server.port(), short_flac, REQUESTS)) ASSERT_EQ(reply.status, 200) << reply.body;
  const auto settled_kb = status_kb(server.pid(), "VmSize");
  const auto limit = (settled_kb + HEADROOM_KB) * 1024;
  run_command({"/usr/bin/prlimit", "--pid", std::to_string(server.pid()), "--as=" + std::to_string(limit)});

  for (const auto& reply : diarize_at_once(server.port(), long_flac, REQUESTS)) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (reply.status == 200) {
      EXPECT_EQ(json::parse(reply.body)["unique_speakers"], 0) << reply.body;
    }
  }
  // The engine is still usable.
  const auto after = diarize(server.port(), short_flac);
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_TRUE(server.process().running());
  EXPECT_TRUE(request_files_in(server.temp_dir()).empty());
}

}  // namespace
}  // namespace orvella::testing
