/*
 * Maps an engine error's kind to two texts: a variant name for the debug rendering and a message
 * prefix for the text clients see. Only ProcessingError depends on the engine. Canceled shares
 * IoError's prefix but keeps its own variant name.
 */
#include "src/engines/engine_error.h"

#include <system_error>

#include <fmt/format.h>

namespace orvella {
namespace {

struct KindNames {
  std::string_view variant;
  std::string_view prefix;
};

KindNames names_of(Engine engine, EngineError::Kind kind) {
  using Kind = EngineError::Kind;
  switch (kind) {
    case Kind::ModelNotFound: return {"ModelNotFound", "Model not found at path: "};
    case Kind::ModelLoadError: return {"ModelLoadError", "Failed to load model: "};
    case Kind::AudioLoadError: return {"AudioLoadError", "Failed to load audio: "};
    case Kind::ProcessingError:
      if (engine == Engine::Diarizer) return {"DiarizationError", "Diarization failed: "};
      return {"TranscriptionError", "Transcription failed: "};
    case Kind::FFmpegError: return {"FFmpegError", "FFmpeg error: "};
    case Kind::IoError: return {"IoError", "IO error: "};
    case Kind::Overloaded: return {"Overloaded", "Server busy: "};
    case Kind::Canceled: return {"Canceled", "IO error: "};
  }
  // Reached only for a value outside the enumerators, e.g. one made by a cast; it reads as an I/O
  // error.
  return {"IoError", "IO error: "};
}

}  // namespace

EngineError EngineError::canceled(Engine engine) {
  // The detail is the OS text for operation_canceled, so to_string gives "IO error: " followed by
  // that text.
  return {engine, Kind::Canceled, std::make_error_code(std::errc::operation_canceled).message()};
}

std::string EngineError::to_string() const { return fmt::format("{}{}", names_of(engine, kind).prefix, detail); }

std::string EngineError::debug_string() const {
  std::string quoted;
  // Quotes and backslashes are escaped so the detail stays one quoted string: a"b renders as
  // ModelLoadError("a\"b").
  for (char c : detail) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return fmt::format("{}(\"{}\")", names_of(engine, kind).variant, quoted);
}

}  // namespace orvella
