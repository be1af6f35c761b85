#pragma once
// Errors of the transcription engine. Each displays as a fixed prefix and the
// carried detail; the HTTP status comes from the kind (src/handlers/error_response.h).

#include <string>

namespace orvella::transcriber {

struct TranscriberError {
  enum class Kind { ModelNotFound, ModelLoadError, AudioLoadError, TranscriptionError, FFmpegError, IoError };
  Kind kind;
  std::string detail;  // the path, message, FFmpeg error text or OS error text

  // "Failed to load model: ...", "FFmpeg error: ...", ...
  std::string to_string() const;
  // Variant name and payload, e.g. ModelLoadError("..."): the start-up failure rendering.
  std::string debug_string() const;
};

}  // namespace orvella::transcriber
