#pragma once
// Orvella's route table: GET "/" and "/health" to health, GET "/ready" to
// readiness, the upload endpoints POST "/transcribe", "/diarize" and
// "/inference", the transcription API (POST "/v1/audio/transcriptions", GET
// "/v1/models"), GET "/ui" and its files (the transcript page), every other
// path to not-found.

#include <memory>

#include "src/app/app_state.h"
#include "src/http/router.h"

namespace orvella {

// The handlers share `state`, which the table keeps alive.
Router make_router(std::shared_ptr<const AppState> state);

}  // namespace orvella
