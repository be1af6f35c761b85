/*
 * Finds the ffmpeg and ffprobe executables: a setting goes through resolve_ffmpeg_dir alone,
 * otherwise each PATH entry is tried in order for both, and the result holds the directory with
 * where it came from, or none with a message saying what was looked for.
 */
#include "src/engines/audio/ffmpeg_tools.h"

#include <unistd.h>

#include <system_error>

#include "src/engines/audio/ffmpeg.h"

namespace orvella::audio {
namespace {

bool runnable(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0;
}

}  // namespace

bool ffmpeg_tools_present(const std::filesystem::path& ffmpeg_dir) {
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    std::error_code ec;
    // Only regular files are checked here, not execute permission as runnable does.
    if (!std::filesystem::is_regular_file(ffmpeg_dir / tool, ec)) return false;
  }
  return true;
}

FfmpegLocation locate_ffmpeg(const std::optional<std::filesystem::path>& setting, std::string_view search_path) {
  if (setting) {
    if (auto dir = resolve_ffmpeg_dir(setting)) return {std::move(dir), "from --ffmpeg"};
    return {std::nullopt, "--ffmpeg " + setting->string() + ": no such file or directory"};
  }
  // Both from one directory: the engines run the pair found side by side.
  for (std::size_t start = 0; start <= search_path.size();) {
    auto end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    const std::filesystem::path dir(search_path.substr(start, end - start));
    // Past the last colon start exceeds the size and the loop ends; empty entries, as in "a::b",
    // are skipped.
    start = end + 1;
    if (dir.empty()) continue;
    if (runnable(dir / "ffmpeg") && runnable(dir / "ffprobe")) return {dir, "found on PATH"};
  }
  return {std::nullopt, "ffmpeg and ffprobe side by side in a directory of PATH (" + std::string(search_path) + ")"};
}

}  // namespace orvella::audio
