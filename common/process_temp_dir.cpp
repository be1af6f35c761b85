/*
 * Creates and cleans up per-process temporary directories. An exclusive flock on a lock file
 * inside each directory shows that its owner is alive. create makes the directory with mkdtemp,
 * then creates and locks .lock, and removes the directory if either step fails. sweep tries the
 * same lock on every matching directory and removes those whose lock it can take.
 */
#include "common/process_temp_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

namespace orvella {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PREFIX = "orvella-";
constexpr const char* LOCK_NAME = ".lock";

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

Result<ProcessTempDir, std::error_code> ProcessTempDir::create(const fs::path& parent) {
  // For process 4711 in /tmp this gives "/tmp/orvella-4711-XXXXXX"; mkdtemp replaces the last six
  // characters in place.
  std::string name = (parent / (std::string(PREFIX) + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (!::mkdtemp(name.data())) return fail(last_error());
  fs::path dir(name);
  // O_EXCL, so only this call can have made the lock file.
  const int fd = ::open((dir / LOCK_NAME).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is captured before close and remove_all can change it.
    auto error = last_error();
    if (fd >= 0) ::close(fd);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return fail(error);
  }
  return ProcessTempDir(std::move(dir), fd);
}

std::size_t ProcessTempDir::sweep(const fs::path& parent) {
  std::size_t removed = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parent, ec)) {
    const auto name = entry.path().filename().string();
    std::error_code kind_ec;
    // Skips other names, non-directories and symbolic links, so a link cannot lead the removal
    // elsewhere.
    if (!name.starts_with(PREFIX) || !entry.is_directory(kind_ec) || entry.is_symlink(kind_ec)) continue;
    // A directory without its lock file yet is one a process is making now.
    const int fd = ::open((entry.path() / LOCK_NAME).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // Taking the lock means no live process holds it; the descriptor stays open and locked while
    // the directory is removed.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      fs::remove_all(entry.path(), ignored);
      // A directory counts only when its removal reported no error.
      if (!ignored) ++removed;
    }
    ::close(fd);
  }
  return removed;
}

// The moved-from object gets an empty path, so its destructor neither removes nor closes anything.
ProcessTempDir::ProcessTempDir(ProcessTempDir&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

// The directory is removed while the lock is still held, so a sweep elsewhere cannot take the lock
// partway through.
ProcessTempDir::~ProcessTempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  ::close(lock_fd_);
}

}  // namespace orvella
