#pragma once
// The shared server state: built once at start-up, never changed afterwards,
// and handed to every request handler through one shared pointer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "src/app/metrics/server_metrics.h"
#include "src/app/jobs/job_service.h"
#include "src/app/jobs/store_health.h"
#include "src/app/realtime/settings.h"
#include "src/engines/diarizer/engine.h"
#include "src/engines/transcriber/engine.h"

namespace orvella {

struct AppState {
  std::filesystem::path model_dir;  // canonical when it exists
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::filesystem::path> ffmpeg_dir;  // where FFmpeg was found at start-up
  std::shared_ptr<transcriber::TranscriberEngine> transcriber;
  std::shared_ptr<diarizer::DiarizerEngine> diarizer;
  // The bound on FFmpeg children both engines share (for the metrics).
  std::shared_ptr<const audio::ChildSlots> ffmpeg_children;
  // The largest upload body in bytes (0: none).
  std::uint64_t max_upload_bytes = 0;
  // Counts what requests do; the object itself is thread-safe. Never null
  // in a running server.
  std::shared_ptr<metrics::ServerMetrics> metrics = std::make_shared<metrics::ServerMetrics>();
  // Whether the shared job store (--jobs-db) can be reached now; /ready
  // names it while it cannot. Null with the embedded store.
  std::shared_ptr<jobs::StoreHealth> shared_job_store_health;
  // The background jobs: their store, workers and bounds.
  std::shared_ptr<jobs::JobService> jobs;
  // Live transcription's bounds.
  realtime::RealtimeSettings realtime;
};

}  // namespace orvella
