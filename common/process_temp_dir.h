#pragma once
// The temporary directory of one server process: a directory of its own
// under the system temporary directory, so that whatever a process leaves
// behind when it is killed can be told apart from what a live process uses,
// and removed by the next start.
//
//   TMPDIR/orvella-PID-XXXXXX/        the process's directory
//   TMPDIR/orvella-PID-XXXXXX/.lock   locked (flock) for as long as it lives
//
// A process's lock goes with the process however it ends, so a directory
// whose lock can be taken belongs to a dead process, whatever its process id
// now names (ids are reused, and several containers may share one TMPDIR).

#include <cstddef>
#include <filesystem>
#include <system_error>

#include "common/result.h"

namespace orvella {

class ProcessTempDir {
 public:
  // Creates and locks a new directory in `parent`.
  static Result<ProcessTempDir, std::error_code> create(const std::filesystem::path& parent);

  // Removes the directories in `parent` left by processes that are gone;
  // how many. A live process's directory (another server's included) is
  // left alone.
  static std::size_t sweep(const std::filesystem::path& parent);

  const std::filesystem::path& path() const noexcept { return path_; }

  ProcessTempDir(ProcessTempDir&& other) noexcept;
  ProcessTempDir& operator=(ProcessTempDir&&) = delete;
  ProcessTempDir(const ProcessTempDir&) = delete;
  ProcessTempDir& operator=(const ProcessTempDir&) = delete;
  // Removes the directory and everything in it.
  ~ProcessTempDir();

 private:
  ProcessTempDir(std::filesystem::path path, int lock_fd) noexcept : path_(std::move(path)), lock_fd_(lock_fd) {}

  std::filesystem::path path_;  // empty once moved from
  int lock_fd_ = -1;
};

}  // namespace orvella
