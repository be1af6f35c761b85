#pragma once
// The index of the largest score, as both models' outputs are read.

#include <cstddef>
#include <optional>
#include <span>

namespace orvella {

// Index of the largest score scanning in order: an element replaces the
// running maximum unless the maximum is strictly greater, so the highest
// index wins among equals and a NaN takes over. nullopt for no scores.
constexpr std::optional<std::size_t> arg_max(std::span<const float> scores) noexcept {
  if (scores.empty()) return std::nullopt;
  std::size_t best = 0;
  for (std::size_t i = 1; i < scores.size(); ++i) {
    if (!(scores[best] > scores[i])) best = i;
  }
  return best;
}

}  // namespace orvella
