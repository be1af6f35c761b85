#pragma once
// Orvella's route table: GET "/" and "/health" to health, GET "/ready" to
// readiness, the upload endpoints POST "/transcribe", "/diarize" and
// "/inference", the transcription API (POST "/v1/audio/transcriptions", GET
// "/v1/models" and "/v1/models/{id}", POST "/v1/audio/translations" refused,
// GET "/v1/realtime" live transcription over a WebSocket),
// GET "/metrics", GET "/ui" and its files (the transcript page), every other
// path to not-found (in OpenAI's error shape under /v1).
//
// Around every route, outermost first: request counting for the metrics,
// cross-origin headers (when origins are allowed), the API-key check (when
// keys are required), OpenAI-shaped 405 answers under /v1.

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "src/app/access/api_keys.h"
#include "src/app/app_state.h"
#include "src/http/router.h"

namespace orvella {

struct AccessSettings {
  std::shared_ptr<const access::ApiKeys> keys;  // none: every route is open
  std::vector<std::string> cors_origins;        // none: no cross-origin headers
  bool metrics_public = false;                  // /metrics without a key
  bool shared_jobs = false;                     // every key sees every job
};

// The paths served without an API key: "/", "/health", "/ready", the page
// and its files, and "/metrics" when metrics_public. Every other path,
// including any route added later, needs a key when keys are required.
std::unordered_set<std::string> public_paths(bool metrics_public);

// The handlers share `state`, which the table keeps alive.
http::Router make_router(std::shared_ptr<const AppState> state, const AccessSettings& access = {});

}  // namespace orvella
