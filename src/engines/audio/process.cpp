#include "src/engines/audio/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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
// killed and waited for if the caller bails out early. It leads a process
// group of its own, and a kill reaches the whole group: whatever the child
// started goes with it. The group is signalled only while the child is not
// reaped yet, so its id cannot have been given to another process.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      kill_group();
      reap();
    }
  }
  void kill_group() const { ::kill(-pid_, SIGKILL); }
  // Waits for the child to end, then ends anything left in its group, then
  // reaps it.
  int wait() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    kill_group();
    return reap();
  }

 private:
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  pid_t pid_;
};

// What the child needs between fork and exec, all made before the fork: in
// the child only async-signal-safe calls may run (another thread of the
// server may have held a lock, of the allocator for one, that the child's
// copy would never see released).
struct ChildPlan {
  const char* program;
  char** argv;
  char** envp;
  int stdout_fd;
  int stderr_fd;
  int report_fd;   // the child writes errno here when it cannot start
  pid_t parent;    // the server, as the child must find it after the fork
  int highest_fd;  // descriptors below this are closed at exec
};

[[noreturn]] void give_up(int report_fd) {
  const int error = errno;
  (void)!::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

[[noreturn]] void become_child(const ChildPlan& plan) {
  // A group of its own, so that a kill reaches everything it starts.
  ::setpgid(0, 0);
  // Killed when the server dies, however it dies. The signal comes when the
  // thread that forked ends; that thread waits in run_process until the
  // child is reaped, so before then only the server's death sends it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(plan.report_fd);
  // The server may have died before the line above: no signal would come.
  if (::getppid() != plan.parent) ::_exit(127);
  // The server may ignore SIGPIPE or block signals in its threads; the child
  // starts from the defaults.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0) give_up(plan.report_fd);
  if (::dup2(plan.stdout_fd, STDOUT_FILENO) < 0 || ::dup2(plan.stderr_fd, STDERR_FILENO) < 0)
    give_up(plan.report_fd);
  // Nothing of the server's reaches the program: not its listening socket
  // (a child holding it would keep the port from a restarted server), its
  // connections or its store's files, whether or not a descriptor was made
  // close-on-exec in time.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = 3; fd < plan.highest_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::execve(plan.program, plan.argv, plan.envp);
  give_up(plan.report_fd);
}

// Starts the child; its process id, or why it could not start.
Result<pid_t, std::error_code> start_child(ChildPlan plan) {
  auto report = make_pipe();
  if (!report) return fail(report.error());
  plan.report_fd = report->write_end.get();
  plan.parent = ::getpid();
  rlimit files{};
  plan.highest_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536
                        ? static_cast<int>(files.rlim_cur)
                        : 65536;
  const pid_t pid = ::fork();
  if (pid < 0) return fail(last_error());
  if (pid == 0) become_child(plan);
  // Also here, so that a kill of the group right after this cannot miss a
  // child that has not run yet. Fails harmlessly once the child has exec'd.
  ::setpgid(pid, pid);
  report->write_end.reset();
  int error = 0;
  ssize_t n;
  while ((n = ::read(report->read_end.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n == 0) return pid;  // the report pipe closed at exec
  Child failed(pid);       // reaped here
  return fail(std::error_code(n == sizeof error ? error : EIO, std::generic_category()));
}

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

  const std::string program_text = program.string();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  auto started = start_child({.program = program_text.c_str(),
                              .argv = argv.data(),
                              .envp = environ,
                              .stdout_fd = out->write_end.get(),
                              .stderr_fd = err->write_end.get(),
                              .report_fd = -1,
                              .parent = 0,
                              .highest_fd = 0});
  if (!started) return fail(started.error());
  Child child(*started);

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
      child.kill_group();
    });
    auto drained = drain(out->read_end, err->read_end, done, limits);
    // Child's destructor kills its group and reaps it.
    if (!drained) return fail(drained.error());
  }
  done.wait_status = child.wait();
  if (killed) return fail(canceled);
  return done;
}

}  // namespace orvella::audio
