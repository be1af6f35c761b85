/*
 * Collects the names of what the upload endpoints need and lack: the FFmpeg tools, both engines'
 * model files and, when a health check is set, the shared job store's reachability. It only checks
 * files and reachability and loads nothing.
 */
#include "src/app/readiness.h"

#include "src/engines/audio/ffmpeg_tools.h"
#include "src/engines/diarizer/model_files.h"
#include "src/engines/transcriber/model_files.h"

namespace orvella {

std::vector<std::string> missing_for_service(const AppState& state) {
  std::vector<std::string> missing;
  if (!state.ffmpeg_dir || !audio::ffmpeg_tools_present(*state.ffmpeg_dir)) missing.emplace_back("ffmpeg");
  for (auto& file : transcriber::missing_model_files(state.model_dir)) missing.push_back(std::move(file));
  for (auto& file : diarizer::missing_model_files(state.model_dir)) missing.push_back(std::move(file));
  if (state.shared_job_store_health && !state.shared_job_store_health->reachable()) {
    missing.push_back(state.shared_job_store_health->name());
  }
  return missing;
}

}  // namespace orvella
