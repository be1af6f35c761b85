#pragma once
// Synthetic speech for tests and benchmarks: espeak-ng's voice, resampled by
// sox to 16 kHz mono signed 16-bit samples.

#include <cstdint>
#include <string_view>
#include <vector>

namespace orvella::testing {

// Two espeak-ng voices that the generated speaker model keeps apart.
inline constexpr std::string_view LOW_VOICE = "-v en -p 20";
inline constexpr std::string_view HIGH_VOICE = "-v en+f3 -p 80";

// The text spoken by `voice` (espeak-ng options), as 16 kHz mono samples.
// Empty when espeak-ng or sox is missing (callers skip). The text must not
// contain double quotes.
std::vector<std::int16_t> speak(std::string_view voice, std::string_view text);

}  // namespace orvella::testing
