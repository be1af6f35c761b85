#pragma once
// Crash-safe file steps for the job store: a file appears whole under its
// name or not at all, and once a call returns its bytes and its name are on
// the disk (the file and its directory synced).

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.h"

namespace orvella::jobs {

// Writes `bytes` to a temporary name beside `path`, syncs, renames it over
// `path` and syncs the directory.
Result<void, std::error_code> write_file_durably(const std::filesystem::path& path, std::string_view bytes);

// Moves `from` to `to` (a rename, or a streamed copy across file systems
// followed by removing `from`), synced as above.
Result<void, std::error_code> move_file_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes `to` a hard link to `from`, or a streamed copy of it when linking is
// not possible; an existing `to` is replaced.
Result<void, std::error_code> link_or_copy(const std::filesystem::path& from, const std::filesystem::path& to);

// The whole content of a file the store wrote itself (chunks, answers).
Result<std::string, std::error_code> read_small_file(const std::filesystem::path& path);

}  // namespace orvella::jobs
