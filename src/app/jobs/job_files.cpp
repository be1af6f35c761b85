/*
 * Implements the store's file steps on raw POSIX calls. A new file is first written under a
 * ".tmp-" name beside its target, synced, and then renamed over the target, so a reader sees
 * either the old file or the whole new one. Fd closes descriptors on every early return, and
 * failures come back as std::error_code built from errno.
 */
#include "src/app/jobs/job_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace orvella::jobs {
namespace {

namespace fs = std::filesystem;

// Must be called right after the failing call, before anything else can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// A descriptor closed on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting what close reports.
  Result<void, std::error_code> close() {
    int fd = fd_;
    fd_ = -1;
    // fd_ is cleared first, so the destructor never closes the descriptor a second time, even when
    // close fails.
    if (::close(fd) != 0) return fail(last_error());
    return {};
  }

 private:
  int fd_;
};

Result<void, std::error_code> sync_directory(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(last_error());
  if (::fsync(fd.get()) != 0) return fail(last_error());
  return {};
}

Result<void, std::error_code> write_all(int fd, const char* data, std::size_t size) {
  // write may accept fewer bytes than asked; the loop resumes after the accepted part and retries
  // an interrupted call.
  while (size > 0) {
    auto n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// E.g. /jobs/a/result.json gives /jobs/a/.tmp-result.json, which sits in the same directory, so
// the later rename stays on one file system.
fs::path temporary_beside(const fs::path& path) { return path.parent_path() / (".tmp-" + path.filename().string()); }

// Puts a finished temporary file in place. When that fails the temporary is
// removed: nothing half-done stays beside the real files.
Result<void, std::error_code> rename_into_place(const fs::path& temporary, const fs::path& path) {
  if (::rename(temporary.c_str(), path.c_str()) == 0) return {};
  auto error = last_error();
  ::unlink(temporary.c_str());
  return fail(error);
}

// Copies `from` into a new file at `to` through a fixed buffer, synced.
Result<void, std::error_code> copy_synced(const fs::path& from, const fs::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(last_error());
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) return fail(last_error());
  std::string buffer(1 << 16, '\0');
  for (;;) {
    auto n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) break;
    auto written = write_all(out.get(), buffer.data(), static_cast<std::size_t>(n));
    if (!written) return written;
  }
  if (::fsync(out.get()) != 0) return fail(last_error());
  return out.close();
}

}  // namespace

Result<void, std::error_code> write_file_durably(const fs::path& path, std::string_view bytes) {
  const auto temporary = temporary_beside(path);
  {
    Fd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() < 0) return fail(last_error());
    auto written = write_all(out.get(), bytes.data(), bytes.size());
    // Sync and close run only while every earlier step has succeeded. A failing close also counts
    // as a failure, and any failure removes the temporary.
    if (written && ::fsync(out.get()) != 0) written = fail(last_error());
    if (written) written = out.close();
    if (!written) {
      ::unlink(temporary.c_str());
      return written;
    }
  }
  if (auto placed = rename_into_place(temporary, path); !placed) return placed;
  // Syncing the directory puts the rename itself on disk, not only the file's bytes.
  return sync_directory(path.parent_path());
}

Result<void, std::error_code> move_file_durably(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // EXDEV means the two paths lie on different file systems, where rename cannot work; only in
    // that case is the file copied.
    if (errno != EXDEV) return fail(last_error());
    const auto temporary = temporary_beside(to);
    if (auto copied = copy_synced(from, temporary); !copied) {
      ::unlink(temporary.c_str());
      return copied;
    }
    // The source is removed only once the copy has been renamed into place, so an earlier failure
    // leaves the source where it was.
    if (auto placed = rename_into_place(temporary, to); !placed) return placed;
    ::unlink(from.c_str());
  } else {
    // The renamed file's bytes were written without a sync.
    Fd fd(::open(to.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) return fail(last_error());
  }
  return sync_directory(to.parent_path());
}

Result<void, std::error_code> link_or_copy(const fs::path& from, const fs::path& to) {
  const auto temporary = temporary_beside(to);
  ::unlink(temporary.c_str());
  // A temporary left by an earlier attempt was removed just before this, since link fails on an
  // existing name.
  if (::link(from.c_str(), temporary.c_str()) != 0) {
    // A missing source is reported as it is; any other link failure falls back to a copy.
    if (errno == ENOENT) return fail(last_error());
    auto copied = copy_synced(from, temporary);
    if (!copied) {
      ::unlink(temporary.c_str());
      return copied;
    }
  }
  return rename_into_place(temporary, to);
}

Result<std::string, std::error_code> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Any failure to open the file is reported as a missing file.
  if (!in) return fail(std::make_error_code(std::errc::no_such_file_or_directory));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return fail(std::make_error_code(std::errc::io_error));
  return content.str();
}

}  // namespace orvella::jobs
