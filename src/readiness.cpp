/*
 * Lists what the service lacks: "ffmpeg" when no ffmpeg directory is set or its tools are absent,
 * then the transcriber's and the diarizer's missing model files under the model directory.
 */
#include "src/readiness.h"

#include "src/audio/ffmpeg_tools.h"
#include "src/diarizer/model_files.h"
#include "src/transcriber/model_files.h"

namespace orvella {

std::vector<std::string> missing_for_service(const AppState& state) {
  std::vector<std::string> missing;
  if (!state.ffmpeg_dir || !audio::ffmpeg_tools_present(*state.ffmpeg_dir)) missing.emplace_back("ffmpeg");
  for (auto& file : transcriber::missing_model_files(state.model_dir)) missing.push_back(std::move(file));
  for (auto& file : diarizer::missing_model_files(state.model_dir)) missing.push_back(std::move(file));
  return missing;
}

}  // namespace orvella
