/*
 * Renders a transcriber error through the shared engine helpers, passing its kind as an integer
 * along with this engine's fixed names and prefix.
 */
#include "src/engines/transcriber/error.h"

#include "src/engines/engine_error.h"

namespace orvella::transcriber {
namespace {

constexpr EngineErrorNames NAMES{"TranscriptionError", "Transcription failed: "};

}  // namespace

std::string TranscriberError::to_string() const { return engine_error_text(static_cast<int>(kind), detail, NAMES); }

std::string TranscriberError::debug_string() const {
  return engine_error_debug(static_cast<int>(kind), detail, NAMES);
}

}  // namespace orvella::transcriber
