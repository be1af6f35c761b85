#pragma once
// The one error value of the engines: which engine failed, the kind of
// failure, and its detail. The endpoints read the kind for the HTTP status
// (src/app/handlers/error_response.h) and the text for the message.

#include <string>
#include <string_view>

namespace orvella {

enum class Engine { Transcriber, Diarizer };

struct EngineError {
  enum class Kind {
    ModelNotFound,    // "Model not found at path: {}"
    ModelLoadError,   // "Failed to load model: {}"
    AudioLoadError,   // "Failed to load audio: {}"
    ProcessingError,  // "Transcription failed: {}" / "Diarization failed: {}"
    FFmpegError,      // "FFmpeg error: {}"
    IoError,          // "IO error: {}"
    Overloaded,       // "Server busy: {}" (try again later)
    // The work was stopped because nobody waits for its answer any more (the
    // client went away, the job was canceled). Written as the I/O error it
    // was once reported as, "IO error: Operation canceled", so answers and
    // log lines read as they always have; callers tell it by its kind.
    Canceled,
  };

  Engine engine;
  Kind kind;
  std::string detail;  // the path, message, FFmpeg error text or OS error text
  // The upload was refused for exceeding a server limit (its audio is too long).
  bool over_limit = false;
  // An FFmpegError caused by the server, not the upload: FFmpeg is missing
  // or could not be run.
  bool server_fault = false;

  // The engine's work was stopped (Kind::Canceled).
  static EngineError canceled(Engine engine);

  // The kind's prefix and the detail, e.g. "FFmpeg error: No audio stream found in file".
  std::string to_string() const;
  // Variant name and payload, e.g. ModelLoadError("...") or
  // TranscriptionError("..."): the start-up failure rendering.
  std::string debug_string() const;
};

}  // namespace orvella
