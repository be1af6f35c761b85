/*
 * Makes uniquely named files with mkostemps and ties each file's lifetime to a move-only TempFile.
 * open_new_in does the creation and returns the file with its open descriptor. create_in closes
 * that descriptor at once, and create only picks temp_directory(). Destruction and move assignment
 * remove the owned file.
 */
#include "common/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

namespace orvella {

std::filesystem::path temp_directory() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR is treated as unset.
  if (dir && *dir) return dir;
  return "/tmp";
}

Result<TempFile, std::error_code> TempFile::create(std::string_view suffix) {
  return create_in(temp_directory(), suffix);
}

Result<TempFile, std::error_code> TempFile::create_in(const std::filesystem::path& directory,
                                                      std::string_view suffix) {
  auto opened = open_new_in(directory, suffix);
  if (!opened) return fail(opened.error());
  ::close(opened->fd);
  return std::move(opened->file);
}

Result<TempFile::Opened, std::error_code> TempFile::open_new_in(const std::filesystem::path& directory,
                                                                std::string_view suffix) {
  // A '/' would put the file in another directory and a NUL would end the name early, so both fail
  // before anything is created.
  if (suffix.find('/') != std::string_view::npos || suffix.find('\0') != std::string_view::npos) {
    return fail(std::make_error_code(std::errc::invalid_argument));
  }
  // For directory /tmp and suffix ".wav" this gives "/tmp/.tmpXXXXXX.wav"; mkostemps replaces the
  // six X in place, keeping the suffix's length at the end untouched.
  std::string name = (directory / ".tmpXXXXXX").string();
  name.append(suffix);
  // O_CLOEXEC: other threads may be spawning children while the descriptor
  // is open, and none of them should inherit it.
  int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  // No file exists when mkostemps fails, so there is nothing to remove.
  if (fd < 0) return fail(std::error_code(errno, std::generic_category()));
  return Opened{TempFile(std::filesystem::path(std::move(name))), fd};
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // Removes the file this object owned before taking over the other one's.
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempFile::~TempFile() { remove(); }

void TempFile::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  // Clearing the path makes later calls, the destructor's included, do nothing.
  path_.clear();
}

}  // namespace orvella
