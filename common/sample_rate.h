#pragma once
// The one sample rate of the system: both models take their audio at it, and
// audio preparation brings every upload to it (mono 16-bit PCM).

#include <cstdint>

namespace orvella {

inline constexpr std::uint32_t SAMPLE_RATE = 16000;

}  // namespace orvella
