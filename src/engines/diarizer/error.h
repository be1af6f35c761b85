#pragma once
// Errors of the diarization engine. Each displays as a fixed prefix and the
// carried detail; the HTTP status comes from the kind (src/handlers/error_response.h).

#include <string>

namespace orvella::diarizer {

struct DiarizerError {
  enum class Kind { ModelNotFound, ModelLoadError, AudioLoadError, DiarizationError, FFmpegError, IoError };
  Kind kind;
  std::string detail;  // the path, message, FFmpeg error text or OS error text

  // "Model not found at path: ...", "Diarization failed: ...", ...
  std::string to_string() const;
  std::string debug_string() const;
};

}  // namespace orvella::diarizer
