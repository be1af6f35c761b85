/*
 * Turns each FFmpegError kind into its display text, adding the stored detail, or the I/O error's
 * message for IoError, where the kind carries one.
 */
#include "src/engines/audio/ffmpeg_error.h"

namespace orvella::audio {

std::string to_string(const FFmpegError& error) {
  using Kind = FFmpegError::Kind;
  switch (error.kind) {
    case Kind::NotFound: return "FFMPEG directory not found - audio conversion unavailable";
    case Kind::ExecutionFailed: return "FFMPEG execution failed: " + error.detail;
    case Kind::ProbeFailed: return "FFPROBE execution failed: " + error.detail;
    case Kind::NoAudioStream: return "No audio stream found in file";
    case Kind::ParseError: return "Failed to parse probe output: " + error.detail;
    case Kind::IoError: return "IO error: " + error.io.message();
  }
  // Reached only for a value outside the listed kinds; then the bare detail is the text.
  return error.detail;
}

}  // namespace orvella::audio
