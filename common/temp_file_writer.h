#pragma once
// A new temporary file that is written while its content arrives, so that
// content of any size passes through to disk without being held in memory.
//
//   auto writer = TempFileWriter::create(".wav");
//   writer->write(bytes) ...            // as often as needed
//   auto file = std::move(*writer).close();  // the finished TempFile
//
// The file is removed when the writer (or the TempFile it hands over) goes
// away; a writer dropped halfway, or one whose write failed, leaves nothing.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/result.h"
#include "common/temp_file.h"

namespace orvella {

class TempFileWriter {
 public:
  // A new, empty file named as by TempFile::create (exclusive creation in
  // temp_directory()), opened for writing.
  static Result<TempFileWriter, std::error_code> create(std::string_view suffix);

  // Appends all of bytes; blocks on the disk.
  Result<void, std::error_code> write(std::string_view bytes);
  // Closes the file, reporting the errors some file systems only give on
  // close; the file is removed on failure.
  Result<TempFile, std::error_code> close() &&;

  const std::filesystem::path& path() const noexcept { return file_.path(); }
  std::uint64_t size() const noexcept { return size_; }

  TempFileWriter(TempFileWriter&& other) noexcept;
  TempFileWriter& operator=(TempFileWriter&& other) noexcept;
  TempFileWriter(const TempFileWriter&) = delete;
  TempFileWriter& operator=(const TempFileWriter&) = delete;
  ~TempFileWriter();

 private:
  TempFileWriter(TempFile file, int fd) noexcept : file_(std::move(file)), fd_(fd) {}
  void close_descriptor() noexcept;

  TempFile file_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace orvella
