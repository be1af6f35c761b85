#pragma once
// Uniquely named files in the system temporary directory, owned by an object.
//
// Uploads and intermediate WAV files live in such files: a request creates
// them, hands their paths to child processes and readers, and the file
// disappears when the owning object goes away, on success and failure alike.

#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/result.h"

namespace orvella {

// The directory new temporary files go to: $TMPDIR when set and non-empty,
// else /tmp.
std::filesystem::path temp_directory();

class TempFile {
 public:
  // Creates an empty file named ".tmp" + 6 random letters or digits + suffix
  // in temp_directory(). Creation is exclusive: an existing file is never
  // reused. The suffix is taken verbatim (".wav", ".MP3", ".gz", "."); one
  // holding '/' or a NUL byte could not name a file in that directory and
  // fails with EINVAL.
  static Result<TempFile, std::error_code> create(std::string_view suffix);
  // The same in the given directory.
  static Result<TempFile, std::error_code> create_in(const std::filesystem::path& directory,
                                                     std::string_view suffix);

  const std::filesystem::path& path() const noexcept { return path_; }

  // The file created as by create_in, still open for writing: its
  // close-on-exec descriptor, which the caller closes (TempFileWriter).
  struct Opened;
  static Result<Opened, std::error_code> open_new_in(const std::filesystem::path& directory,
                                                     std::string_view suffix);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Removes the file; a file already gone or not removable is left alone.
  ~TempFile();

 private:
  explicit TempFile(std::filesystem::path path) noexcept : path_(std::move(path)) {}
  void remove() noexcept;

  std::filesystem::path path_;  // empty once moved from
};

struct TempFile::Opened {
  TempFile file;
  int fd;
};

}  // namespace orvella
