#include "src/engines/audio/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <utility>

extern char** environ;

namespace orvella::audio {
namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Result<Pipe, std::error_code> make_pipe() {
  int fds[2];
  // Close-on-exec, so that children spawned by other threads at the same
  // time do not hold our pipe ends open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_error());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A started child that is reaped on every path: waited for normally, or
// killed and waited for if the caller bails out early.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  pid_t pid() const { return pid_; }
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Keeps the end of a stream whose length is unknown: once twice the tail
// has gathered, the older half is dropped, so memory stays bounded however
// much the child writes.
void append_tail(std::string& text, std::size_t& dropped, const char* data, std::size_t size, std::size_t tail) {
  text.append(data, size);
  if (tail == ProcessLimits::UNLIMITED || text.size() <= 2 * tail) return;
  const std::size_t excess = text.size() - tail;
  text.erase(0, excess);
  dropped += excess;
}

using Clock = std::chrono::steady_clock;

// Reads both pipes until each reports end of file, within `limits`. A limit
// that is passed ends the drain with its error; the caller kills the child.
Result<void, std::error_code> drain(UniqueFd& out, UniqueFd& err, CompletedProcess& done, const ProcessLimits& limits) {
  std::array<char, 65536> buffer;
  std::array<pollfd, 2> fds{pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0}};
  const std::optional<Clock::time_point> deadline =
      limits.timeout ? std::optional(Clock::now() + *limits.timeout) : std::nullopt;
  auto next_watch = Clock::now() + WATCH_INTERVAL;
  int open = 2;
  while (open > 0) {
    int wait_ms = -1;
    if (deadline || limits.watch) {
      auto until = limits.watch ? next_watch : *deadline;
      if (deadline && *deadline < until) until = *deadline;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 60000));
    }
    const int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    const auto now = Clock::now();
    if (deadline && now >= *deadline) return fail(std::make_error_code(std::errc::timed_out));
    if (limits.watch && now >= next_watch) {
      next_watch = now + WATCH_INTERVAL;
      if (auto refused = limits.watch()) return fail(refused);
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        const auto size = static_cast<std::size_t>(n);
        if (i == 0) {
          if (done.standard_output.size() + size > limits.output_bytes)
            return fail(std::make_error_code(std::errc::file_too_large));
          done.standard_output.append(buffer.data(), size);
        } else {
          append_tail(done.standard_error, done.error_bytes_dropped, buffer.data(), size, limits.error_tail_bytes);
        }
      } else if (n == 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open;
      } else if (errno != EINTR && errno != EAGAIN) {
        return fail(last_error());
      }
    }
  }
  out.reset();
  err.reset();
  return {};
}

}  // namespace

bool CompletedProcess::succeeded() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

Result<CompletedProcess, std::error_code> run_process(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args, std::stop_token stop,
                                                      const ProcessLimits& limits) {
  const auto canceled = std::make_error_code(std::errc::operation_canceled);
  if (stop.stop_requested()) return fail(canceled);
  auto out = make_pipe();
  if (!out) return fail(out.error());
  auto err = make_pipe();
  if (!err) return fail(err.error());

  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), out->write_end.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), err->write_end.get(), STDERR_FILENO);

  // The server may ignore SIGPIPE or block signals in its threads; the child
  // starts from the defaults.
  SpawnAttributes attributes;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(attributes.get(), &all);
  ::posix_spawnattr_setsigmask(attributes.get(), &none);
  ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  const std::string program_text = program.string();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program_text.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (rc != 0) return fail(std::error_code(rc, std::generic_category()));
  Child child(pid);

  // Only the child may hold the write ends now, so end of file means it is done writing.
  out->write_end.reset();
  err->write_end.reset();

  CompletedProcess done;
  std::atomic<bool> killed{false};
  {
    // Killing closes the child's pipe ends, which ends the drain. The
    // callback is gone before the child is reaped, so it can never signal a
    // recycled process id.
    std::stop_callback kill_on_stop(stop, [&child, &killed] {
      killed = true;
      ::kill(child.pid(), SIGKILL);
    });
    auto drained = drain(out->read_end, err->read_end, done, limits);
    // Child's destructor kills and reaps it.
    if (!drained) return fail(drained.error());
  }
  done.wait_status = child.wait();
  if (killed) return fail(canceled);
  return done;
}

}  // namespace orvella::audio
