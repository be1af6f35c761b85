/*
 * Spawns the server binary with posix_spawn, giving it an environment built from a few inherited
 * variables plus the test's, and sends its standard output and error to files in a private capture
 * directory. The exit status is collected by `reap` and kept, because a child can be waited on
 * only once, and `running`, `kill`, `wait_for_exit` and `wait_for_stdout` all go through it.
 * Readiness is judged by polling for a loopback TCP connection. The destructor kills, reaps and
 * removes the capture directory, which also holds the server's DATA_DIR.
 */
#include "tests/support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace orvella::testing {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A socket fd closed on scope exit.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A successful connect to the port counts as ready; the probe socket closes when `s` goes out of
// scope.
bool accepts_connections(std::uint16_t port) {
  Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

std::filesystem::path make_capture_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvella-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  return pattern;
}

}  // namespace

// Binding to port 0 lets the kernel choose a port, read back with getsockname; the socket closes
// on return, so another process may take the port before the server binds it.
std::uint16_t pick_free_port() {
  Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s.fd < 0 || ::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no free port: " + std::string(std::strerror(errno)));
  return ntohs(addr.sin_port);
}

// `port_` is initialised before `capture_dir_`, as the members are declared in that order.
ServerProcess::ServerProcess(ServerOptions options)
    : port_(options.port ? options.port : pick_free_port()), capture_dir_(make_capture_dir()) {
  argv_.push_back(options.binary.string());
  argv_.insert(argv_.end(), options.args.begin(), options.args.end());
  if (options.add_port_argument) {
    argv_.push_back("--port");
    argv_.push_back(std::to_string(port_));
  }

  std::vector<std::string> env;
  auto inherit = [&env](const char* name) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  };
  inherit("PATH");
  if (options.inherit_tmpdir) inherit("TMPDIR");
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) inherit(name);
  env.push_back("NO_COLOR=1");
  // Each server keeps its jobs in a data directory of its own, removed with
  // the capture files; a test that restarts a server on the same data names it.
  env.push_back("DATA_DIR=" + (capture_dir_ / "data").string());
  for (const auto& [name, value] : options.env) {
    // A variable given by the test replaces an inherited one of the same name.
    std::erase_if(env, [&name](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
    env.push_back(name + "=" + value);
  }

  // These pointers point into `argv_` and `env`, which must not change until posix_spawn has
  // copied them.
  std::vector<char*> argv_ptrs;
  for (auto& a : argv_) argv_ptrs.push_back(a.data());
  argv_ptrs.push_back(nullptr);
  std::vector<char*> env_ptrs;
  for (auto& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto out_path = (capture_dir_ / "stdout").string();
  auto err_path = (capture_dir_ / "stderr").string();
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!options.working_directory.empty()) {
    // A glibc extension (2.29+): the child changes directory before exec.
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
  }
  // posix_spawn returns its error number rather than setting errno, so rc goes to strerror.
  int rc = posix_spawn(&pid_, argv_[0].c_str(), &actions, nullptr, argv_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // A throwing constructor runs no destructor, so the capture directory is removed here.
    std::filesystem::remove_all(capture_dir_);
    throw std::runtime_error("cannot start " + argv_[0] + ": " + std::strerror(rc));
  }
}

ServerProcess::~ServerProcess() {
  kill();
  std::error_code ignored;
  std::filesystem::remove_all(capture_dir_, ignored);
}

// Retries waitpid interrupted by a signal; without blocking, a child still running makes waitpid
// return 0, so the result is false.
bool ServerProcess::reap(bool block) {
  if (exit_status_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  // A normal exit keeps its code, and death by signal becomes negative: SIGKILL gives -9.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return true;
}

bool ServerProcess::running() { return !reap(false); }

// Blocking on reap after SIGKILL collects the child, so it is never left a zombie.
void ServerProcess::kill() {
  if (pid_ > 0 && running()) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
}

std::optional<int> ServerProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls every 10 ms, since waitpid has no timeout of its own.
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return exit_status_;
}

bool ServerProcess::wait_until_ready(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A dead process ends the wait at once rather than at the timeout.
    if (!running()) return false;
    if (accepts_connections(port_)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string ServerProcess::stdout_text() const { return read_file(capture_dir_ / "stdout"); }
std::string ServerProcess::stderr_text() const { return read_file(capture_dir_ / "stderr"); }

bool ServerProcess::wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (stdout_text().find(text) != std::string::npos) return true;
    bool alive = running();
    // Reads stdout once more after the exit, since the text may have been written between the
    // first read and the process's death.
    if (!alive) return stdout_text().find(text) != std::string::npos;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace orvella::testing
