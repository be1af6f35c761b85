#pragma once
// The engine half of start-up: locate FFmpeg, resolve both devices, create
// both engines, report FFmpeg, and pre-load the transcription model when asked.

#include <filesystem>
#include <memory>
#include <optional>

#include "common/result.h"
#include "src/app/cli.h"
#include "src/engines/diarizer/engine.h"
#include "src/engines/transcriber/engine.h"

namespace orvella {

struct Engines {
  std::optional<std::filesystem::path> ffmpeg_dir;
  std::shared_ptr<transcriber::TranscriberEngine> transcriber;
  std::shared_ptr<diarizer::DiarizerEngine> diarizer;
  std::shared_ptr<const audio::ChildSlots> ffmpeg_children;  // the bound both engines share
};

// Fails only when the pre-load fails.
Result<Engines, EngineError> start_engines(const cli::Args& args,
                                                            const std::filesystem::path& model_dir);

}  // namespace orvella
