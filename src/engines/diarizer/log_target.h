#pragma once
// The log target of everything the diarization engine writes.

#include <string_view>

namespace orvella::diarizer {

inline constexpr std::string_view LOG_TARGET = "orvella::diarizer::engine";

}  // namespace orvella::diarizer
