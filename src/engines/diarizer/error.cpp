/*
 * Turns diarizer errors into text through the shared engine-error helpers, passing the kind as an
 * integer along with this engine's own variant name and message prefix.
 */
#include "src/engines/diarizer/error.h"

#include "src/engines/engine_error.h"

namespace orvella::diarizer {
namespace {

constexpr EngineErrorNames NAMES{"DiarizationError", "Diarization failed: "};

}  // namespace

std::string DiarizerError::to_string() const { return engine_error_text(static_cast<int>(kind), detail, NAMES); }

std::string DiarizerError::debug_string() const { return engine_error_debug(static_cast<int>(kind), detail, NAMES); }

}  // namespace orvella::diarizer
