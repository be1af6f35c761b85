/*
 * Returns false at the first of ffmpeg and ffprobe that is not a regular file.
 */
#include "src/audio/ffmpeg_tools.h"

#include <system_error>

namespace orvella::audio {

bool ffmpeg_tools_present(const std::filesystem::path& ffmpeg_dir) {
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    // A failed check counts as absent instead of throwing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(ffmpeg_dir / tool, ec)) return false;
  }
  return true;
}

}  // namespace orvella::audio
