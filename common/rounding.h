#pragma once
// Decimal rounding used for every time written in a response: multiply,
// round half away from zero, divide back, all in double precision.

#include <cmath>

namespace orvella {

inline double round_to_hundredths(double seconds) { return std::round(seconds * 100.0) / 100.0; }
inline double round_to_thousandths(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

}  // namespace orvella
