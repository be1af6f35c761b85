#pragma once
// The error kind of audio preparation.

#include <string>
#include <system_error>

namespace orvella::audio {

struct FFmpegError {
  enum class Kind {
    NotFound,         // "FFMPEG directory not found - audio conversion unavailable"
    ExecutionFailed,  // "FFMPEG execution failed: {detail}"   (ffmpeg's standard error)
    ProbeFailed,      // "FFPROBE execution failed: {detail}"  (ffprobe's standard error)
    NoAudioStream,    // "No audio stream found in file"
    ParseError,       // "Failed to parse probe output: {detail}"
    IoError,          // "IO error: {io message}"
  };

  Kind kind;
  std::string detail;  // ExecutionFailed, ProbeFailed, ParseError
  std::error_code io;  // IoError

  static FFmpegError not_found() { return {Kind::NotFound, {}, {}}; }
  static FFmpegError execution_failed(std::string standard_error) {
    return {Kind::ExecutionFailed, std::move(standard_error), {}};
  }
  static FFmpegError probe_failed(std::string standard_error) {
    return {Kind::ProbeFailed, std::move(standard_error), {}};
  }
  static FFmpegError no_audio_stream() { return {Kind::NoAudioStream, {}, {}}; }
  static FFmpegError parse_error(std::string message) { return {Kind::ParseError, std::move(message), {}}; }
  static FFmpegError io_error(std::error_code error) { return {Kind::IoError, {}, error}; }
};

// The display text.
std::string to_string(const FFmpegError& error);

// The failure lies with the server (FFmpeg missing, or it could not be run or
// its files handled), not with the upload.
inline bool is_server_fault(const FFmpegError& error) {
  return error.kind == FFmpegError::Kind::NotFound || error.kind == FFmpegError::Kind::IoError;
}

}  // namespace orvella::audio
