/*
 * Renders a TranscriberError in two ways. to_string puts a readable prefix for the kind before the
 * detail. debug_string prints the kind's name with the detail inside escaped quotes.
 */
#include "src/transcriber/error.h"

#include <fmt/format.h>

namespace orvella::transcriber {
namespace {

const char* prefix(TranscriberError::Kind kind) {
  switch (kind) {
    case TranscriberError::Kind::ModelNotFound: return "Model not found at path: ";
    case TranscriberError::Kind::ModelLoadError: return "Failed to load model: ";
    case TranscriberError::Kind::AudioLoadError: return "Failed to load audio: ";
    case TranscriberError::Kind::TranscriptionError: return "Transcription failed: ";
    case TranscriberError::Kind::FFmpegError: return "FFmpeg error: ";
    case TranscriberError::Kind::IoError: return "IO error: ";
  }
  // A value outside the listed kinds falls out of the switch and gets an empty prefix.
  return "";
}

const char* name(TranscriberError::Kind kind) {
  switch (kind) {
    case TranscriberError::Kind::ModelNotFound: return "ModelNotFound";
    case TranscriberError::Kind::ModelLoadError: return "ModelLoadError";
    case TranscriberError::Kind::AudioLoadError: return "AudioLoadError";
    case TranscriberError::Kind::TranscriptionError: return "TranscriptionError";
    case TranscriberError::Kind::FFmpegError: return "FFmpegError";
    case TranscriberError::Kind::IoError: return "IoError";
  }
  // Such a value gets an empty name here as well.
  return "";
}

}  // namespace

std::string TranscriberError::to_string() const { return prefix(kind) + detail; }

std::string TranscriberError::debug_string() const {
  std::string quoted;
  for (char c : detail) {
    // Each quote or backslash gets a backslash in front of it: IoError with the detail say "hi"
    // gives IoError("say \"hi\"").
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return fmt::format("{}(\"{}\")", name(kind), quoted);
}

}  // namespace orvella::transcriber
