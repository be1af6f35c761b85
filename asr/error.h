#pragma once
// The recognizer library's one error type. Each kind renders as a fixed prefix
// followed by its detail; callers above (the transcription engine) put that
// text into their own errors.

#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

namespace orvella::asr {

struct AsrError {
  // A file-system error. Nothing in the library produces it today; kept so the
  // error kinds stay complete for callers that match on them.
  struct Io {
    std::error_code error;
  };
  // Any ONNX Runtime failure (session creation, tensor creation, a run); the
  // runtime's own message.
  struct Runtime {
    std::string message;
  };
  // Feature extraction failures.
  struct Audio {
    std::string message;
  };
  // Model outputs that cannot be decoded (names, element types, shapes).
  struct Model {
    std::string message;
  };
  // Reserved for tokenizer problems; not produced by this library.
  struct Tokenizer {
    std::string message;
  };
  // Model directory, model file and vocabulary problems.
  struct Config {
    std::string message;
  };

  using Kind = std::variant<Io, Runtime, Audio, Model, Tokenizer, Config>;
  Kind kind;

  template <class K>
  bool is() const noexcept {
    return std::holds_alternative<K>(kind);
  }
};

// "IO error: {}", "ONNX Runtime error: {}", "Audio processing error: {}",
// "Model error: {}", "Tokenizer error: {}" or "Config error: {}".
std::string to_string(const AsrError& error);

// The detail alone (the text after the prefix).
std::string detail(const AsrError& error);

// A model output that cannot be decoded, with `message` as its detail.
AsrError model_error(std::string message);

}  // namespace orvella::asr
