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

// What each choice does on the platform this binary was built for: the help
// screen promises nothing the start would then quietly replace.
#if defined(__APPLE__)
inline constexpr std::string_view AUTO_DEVICE_HELP =
    "The platform's default: CoreML for diarization, the CPU for transcription";
inline constexpr std::string_view COREML_DEVICE_HELP =
    "CoreML (Apple Silicon/Neural Engine or Metal GPU); the CPU where it does not register, with a warning";
#else
inline constexpr std::string_view AUTO_DEVICE_HELP = "The platform's default: the CPU here";
inline constexpr std::string_view COREML_DEVICE_HELP = "CoreML, on macOS only: here the CPU, with a warning";
#endif

inline constexpr std::array<DeviceSpelling, 5> DEVICE_SPELLINGS{{
    {"auto", Device::Auto, AUTO_DEVICE_HELP},
    {"cpu", Device::Cpu, "CPU inference (always available)"},
    {"coreml", Device::Coreml, COREML_DEVICE_HELP},
    {"cuda", Device::Cuda, "CUDA: not in this build's ONNX Runtime; the CPU, with a warning"},
    {"directml", Device::Directml, "DirectML: not in this build's ONNX Runtime; the CPU, with a warning"},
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
