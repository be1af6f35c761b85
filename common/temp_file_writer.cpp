/*
 * Streams bytes into a new temporary file through the raw descriptor from TempFile::open_new_in,
 * while the TempFile member keeps ownership of the path. write loops until every byte is on disk,
 * and close hands the TempFile back once the descriptor closes cleanly. The destructor only closes
 * the descriptor and leaves file removal to the TempFile member.
 */
#include "common/temp_file_writer.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orvella {
namespace {

std::error_code last_os_error() { return {errno, std::generic_category()}; }

}  // namespace

Result<TempFileWriter, std::error_code> TempFileWriter::create(std::string_view suffix) {
  auto opened = TempFile::open_new_in(temp_directory(), suffix);
  if (!opened) return fail(opened.error());
  return TempFileWriter(std::move(opened->file), opened->fd);
}

Result<void, std::error_code> TempFileWriter::write(std::string_view bytes) {
  // After close() or a move the descriptor is -1, so writing fails with EBADF.
  if (fd_ < 0) return fail(std::make_error_code(std::errc::bad_file_descriptor));
  while (!bytes.empty()) {
    // write may accept fewer bytes than asked; the loop resumes after them and retries when a
    // signal interrupts it.
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    // size_ counts the bytes written so far, including those written before a later failure.
    size_ += static_cast<std::uint64_t>(written);
  }
  return {};
}

Result<TempFile, std::error_code> TempFileWriter::close() && {
  // Taken first so the descriptor is never closed twice, even when close fails.
  const int fd = std::exchange(fd_, -1);
  // On failure file_ stays in the writer and is removed when the writer is destroyed.
  if (fd >= 0 && ::close(fd) != 0) return fail(last_os_error());
  return std::move(file_);
}

TempFileWriter::TempFileWriter(TempFileWriter&& other) noexcept
    : file_(std::move(other.file_)), fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

TempFileWriter& TempFileWriter::operator=(TempFileWriter&& other) noexcept {
  if (this != &other) {
    // The TempFile move assignment below removes the file this writer held.
    close_descriptor();
    file_ = std::move(other.file_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

TempFileWriter::~TempFileWriter() { close_descriptor(); }

void TempFileWriter::close_descriptor() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace orvella
