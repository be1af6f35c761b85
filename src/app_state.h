#pragma once
// The shared server state: built once at start-up, never changed afterwards,
// and handed to every request handler through one shared pointer.

#include <cstdint>
#include <filesystem>
#include <string>

#include "src/device.h"

namespace orvella {

struct AppState {
  std::filesystem::path model_dir;
  std::string host;
  std::uint16_t port = 0;
  bool load_transcription_model = false;
  Device transcription_device = Device::Auto;
  Device diarization_device = Device::Auto;
};

}  // namespace orvella
