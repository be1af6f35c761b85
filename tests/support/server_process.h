#pragma once
// Starts the real orvella binary for black-box tests.
//
//   ServerProcess server({.args = {"-d", ORVELLA_TEST_MODELS}});
//   ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
//   HttpClient client(server.port());
//
// The child gets a clean, explicit environment: PATH, TMPDIR (when the test
// process has one), NO_COLOR=1, the sanitizer option variables when set,
// DATA_DIR (a directory of this process's own, removed with it), plus
// ServerOptions::env, whose entries replace inherited ones of the same name
// (e.g. {"NO_COLOR", ""}). Nothing else leaks in (no PORT, MODEL_DIR,
// ORVELLA_LOG, ... from the developer's shell). Standard output and standard error are
// written to files, so the child never blocks on a full pipe and the texts can
// be read at any time, also after it exited. The process is killed (SIGKILL)
// and reaped on destruction.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvella::testing {

using namespace std::chrono_literals;

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, read, released).
std::uint16_t pick_free_port();

struct ServerOptions {
  std::vector<std::string> args{};                          // after the binary name
  std::vector<std::pair<std::string, std::string>> env{};   // added to the clean environment
  std::uint16_t port = 0;                                   // 0: a free port is picked
  bool add_port_argument = true;                            // append "--port <port>" to args
  bool inherit_tmpdir = true;                               // pass the test's TMPDIR on
  std::filesystem::path binary = ORVELLA_BINARY;
  std::filesystem::path working_directory{};                // empty: the test's own
};

class ServerProcess {
 public:
  explicit ServerProcess(ServerOptions options = {});  // spawns; throws std::runtime_error if it cannot
  ~ServerProcess();                                    // SIGKILL, reap, remove the capture files
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The port the server is expected to listen on (ServerOptions::port).
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // True once 127.0.0.1:port() accepts a connection; false if the process
  // exited first or the timeout passed.
  bool wait_until_ready(std::chrono::milliseconds timeout = 30s);
  // The exit status (0-255), or -signal when killed by a signal; nullopt if
  // it is still running after the timeout.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = 30s);
  bool running();
  void kill();  // SIGKILL and reap

  // Everything written so far.
  std::string stdout_text() const;
  std::string stderr_text() const;
  // Waits until standard output contains the text (or the process exited / timeout).
  bool wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout = 10s);

  const std::vector<std::string>& argv() const { return argv_; }

 private:
  bool reap(bool block);

  std::uint16_t port_;
  std::vector<std::string> argv_;
  std::filesystem::path capture_dir_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

}  // namespace orvella::testing
