#pragma once
// Whether the upload endpoints can work now: FFmpeg and every model file they
// load are in place. File checks only; nothing is loaded or run, so it is
// cheap enough to answer every probe.

#include <string>
#include <vector>

#include "src/app/app_state.h"

namespace orvella {

// What is missing, in this order: "ffmpeg" (no FFmpeg directory was found at
// start-up, or `ffmpeg` or `ffprobe` is not in it now), then the transcription
// model files, then the diarization model files, each as a path relative to
// the model directory, then "jobs database" while the shared job store
// cannot be reached. Empty when the server is ready.
std::vector<std::string> missing_for_service(const AppState& state);

}  // namespace orvella
