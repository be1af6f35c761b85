#pragma once
// The user's hardware choice for one kind of inference (--transcription-device,
// --diarization-device). Resolution to a runtime provider is in src/app/config.h.

#include <array>
#include <optional>
#include <string_view>

namespace orvella {

enum class Device { Auto, Cpu, Coreml, Cuda, Directml };

struct DeviceSpelling {
  std::string_view spelling;  // command-line value
  Device device;
  std::string_view help;
};

inline constexpr std::array<DeviceSpelling, 5> DEVICE_SPELLINGS{{
    {"auto", Device::Auto, "Automatically select best provider for platform"},
    {"cpu", Device::Cpu, "CPU inference (always available)"},
    {"coreml", Device::Coreml, "CoreML on macOS (Apple Silicon/Neural Engine or Metal GPU)"},
    {"cuda", Device::Cuda, "CUDA on NVIDIA GPUs (Linux/Windows)"},
    {"directml", Device::Directml, "DirectML on Windows (any GPU via DirectX 12)"},
}};

// Exact, case-sensitive match of one of the five spellings.
inline std::optional<Device> parse_device(std::string_view text) {
  for (const auto& s : DEVICE_SPELLINGS)
    if (s.spelling == text) return s.device;
  return std::nullopt;
}

// The variant name used in log messages: "Auto", "Cpu", "Coreml", "Cuda", "Directml".
inline std::string_view device_name(Device device) {
  switch (device) {
    case Device::Auto: return "Auto";
    case Device::Cpu: return "Cpu";
    case Device::Coreml: return "Coreml";
    case Device::Cuda: return "Cuda";
    case Device::Directml: return "Directml";
  }
  return "Auto";
}

}  // namespace orvella
