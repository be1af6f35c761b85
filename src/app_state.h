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

#include "src/device.h"
#include "src/diarizer/engine.h"
#include "src/transcriber/engine.h"

namespace orvella {

struct AppState {
  std::filesystem::path model_dir;
  std::string host;
  std::optional<std::filesystem::path> ffmpeg_dir;
  std::shared_ptr<transcriber::TranscriberEngine> transcriber;
  std::shared_ptr<diarizer::DiarizerEngine> diarizer;
  std::uint16_t port = 0;
  bool load_transcription_model = false;
  Device transcription_device = Device::Auto;
  Device diarization_device = Device::Auto;
  // Limits on what clients may hold (src/connection_limits.h): the largest
  // upload body in bytes (0: none), and the connection limits.
  std::uint64_t max_upload_bytes = 0;
  std::chrono::seconds header_timeout{30};
  std::chrono::seconds idle_timeout{60};
  std::size_t max_connections = 4096;
};

}  // namespace orvella
