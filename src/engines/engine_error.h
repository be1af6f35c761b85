#pragma once
// Display and debug texts shared by the two engines' error kinds, which have
// the same six members in the same order (only the fourth, the processing
// failure, differs in name and prefix).

#include <array>
#include <string>
#include <string_view>

namespace orvella {

struct EngineErrorNames {
  std::string_view processing_variant;  // "TranscriptionError" / "DiarizationError"
  std::string_view processing_prefix;   // "Transcription failed: " / "Diarization failed: "
};

// The display text of member `index` (0..5) carrying `detail`.
std::string engine_error_text(int index, std::string_view detail, const EngineErrorNames& names);
// Variant name and payload, e.g. ModelLoadError("..."), for start-up failures.
std::string engine_error_debug(int index, std::string_view detail, const EngineErrorNames& names);

}  // namespace orvella
