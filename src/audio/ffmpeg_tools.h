#pragma once
// Whether the FFmpeg executables the audio preparation runs are in place.

#include <filesystem>

namespace orvella::audio {

// True when `ffmpeg` and `ffprobe` are both regular files (symbolic links
// followed) in the directory. Nothing is run; being executable is not checked.
bool ffmpeg_tools_present(const std::filesystem::path& ffmpeg_dir);

}  // namespace orvella::audio
