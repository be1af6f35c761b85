// The one argmax both models' outputs are read with (the recognizer's token
// and duration scores, the segmentation's classes).
#include "common/arg_max.h"

#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace orvella {
namespace {

using Scores = std::vector<float>;

TEST(ArgMax, LaterIndexWinsTiesAndNotANumberTakesOver) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    Scores scores;
    std::optional<std::size_t> best;
  } cases[] = {
      {{}, std::nullopt},        {{7}, 0},       {{1, 3, 2}, 1},      {{2, 2}, 1},
      {{5, 1, 5, 4}, 2},         {{nan, 1}, 1},  {{1, nan}, 1},       {{5, nan, 1}, 2},
      {{-1, nan, nan}, 2},       {{3, 1, nan}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(arg_max(c.scores), c.best);
}

}  // namespace
}  // namespace orvella
