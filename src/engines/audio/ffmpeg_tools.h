#pragma once
// Where the FFmpeg executables the audio preparation runs are, and whether
// they are in place.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvella::audio {

// True when `ffmpeg` and `ffprobe` are both regular files (symbolic links
// followed) in the directory. Nothing is run; being executable is not checked.
bool ffmpeg_tools_present(const std::filesystem::path& ffmpeg_dir);

// The directory the server takes `ffmpeg` and `ffprobe` from, and how it was
// found, for the start log.
struct FfmpegLocation {
  // None when nothing usable was found.
  std::optional<std::filesystem::path> dir;
  // How it was found ("from --ffmpeg", "found on PATH"), or, when it was not, exactly what
  // was looked for, e.g. "ffmpeg and ffprobe side by side in a directory of
  // PATH (/usr/local/bin:/usr/bin)" or "--ffmpeg /opt/ff/ffmpeg: no such file
  // or directory".
  std::string how;
};

// The setting wins when given (resolve_ffmpeg_dir in ffmpeg.h; an existing
// directory without the tools is still returned, for the start log to say
// what it lacks). Without it, the first directory of `search_path` (PATH's
// value, ':'-separated; empty entries skipped) where `ffmpeg` and `ffprobe`
// are both executable regular files.
FfmpegLocation locate_ffmpeg(const std::optional<std::filesystem::path>& setting, std::string_view search_path);

}  // namespace orvella::audio
