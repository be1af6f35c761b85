#pragma once
// The real server with the generated models and the real ffmpeg: the one
// fixture the black-box suites start it with. Its temporary files go to a
// directory of its own, so a test can check that a request left nothing
// behind.
//
//   ModelServer server;                         // all models, ffmpeg
//   ASSERT_TRUE(server.ready()) << server.errors();
//   auto reply = server.post("/diarize", {{.name = "file", .filename = "a.wav", .content = wav}});
//   EXPECT_EQ(server.leftovers(), std::vector<std::string>{});
//
// The endpoints' suites build on it: TranscribeServer (an exchange with the
// log lines it wrote) and JobsServer (job helpers, a data directory that may
// outlive one server).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/multipart.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/server_process.h"

namespace orvella::testing {

// Where the machine's ffmpeg (and ffprobe beside it) is installed.
inline constexpr const char* SYSTEM_FFMPEG = "/usr/bin/ffmpeg";

class ModelServer {
 public:
  struct Setup {
    std::filesystem::path model_dir = ORVELLA_TEST_MODELS;
    // --ffmpeg with the machine's FFmpeg; false: neither that nor an FFmpeg
    // on PATH (--ffmpeg in extra_args still wins).
    bool with_ffmpeg = true;
    std::vector<std::string> extra_args{};
    std::vector<std::pair<std::string, std::string>> env{};
    // ORVELLA_LOG; the server's own default when empty.
    std::string log_filter{};
    // --data-dir: not passed when unset (the process's own DATA_DIR then
    // holds the jobs); an empty path is a fresh directory of this server's
    // own; any other path may outlive the server (a restart test starts a
    // second one on it).
    std::optional<std::filesystem::path> data_dir{};
    // 0: a free port is picked (a restart test passes the first one's).
    std::uint16_t port = 0;
  };

  ModelServer() : ModelServer(Setup{}) {}
  explicit ModelServer(Setup setup);
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  bool ready() { return process_.wait_until_ready(); }
  ServerProcess& process() { return process_; }
  std::uint16_t port() const { return process_.port(); }
  pid_t pid() const { return process_.pid(); }

  HttpReply post(std::string_view target, const std::vector<FormPart>& parts);
  HttpReply get(std::string_view target) { return HttpClient(port()).get(target); }
  HttpReply remove(std::string_view target) { return HttpClient(port()).request("DELETE", target); }

  std::string log() const { return process_.stdout_text(); }
  std::string errors() const { return process_.stderr_text(); }
  bool wait_for_log(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return process_.wait_for_stdout(text, timeout);
  }
  // Waits until the log holds `needle` at least `count` times; false when
  // the server exited or the timeout passed first.
  bool wait_for_log_count(std::string_view needle, std::size_t count,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // The server's own temporary directory in its TMPDIR, orvella-PID-XXXXXX,
  // which it makes at start (the TMPDIR itself until then).
  std::filesystem::path temp_dir() const;
  // Everything in its TMPDIR but that directory and its lock, by path
  // relative to the TMPDIR: the server and the libraries it runs keep
  // nothing there between requests.
  std::vector<std::string> leftovers() const;
  // What --data-dir names; empty when it was not passed.
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  static std::filesystem::path chosen_data_dir(const Setup& setup, const ScratchDir& own);
  static ServerOptions options(const Setup& setup, const ScratchDir& tmp, const std::filesystem::path& data_dir);

  // Before process_: the server is started with their paths.
  ScratchDir tmp_;
  ScratchDir own_data_;
  std::filesystem::path data_dir_;
  ServerProcess process_;
};

// How many times `needle` stands in `text`, not overlapping.
std::size_t count_of(const std::string& text, std::string_view needle);

}  // namespace orvella::testing
