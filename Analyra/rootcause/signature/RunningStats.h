#pragma once
// Running mean and running sample standard deviation in float, in the order
// the stored statistics were made with.

#include <cstdint>

namespace Analyra::Signature {

// (v + (w - 1) * old) / w: the mean of w samples after adding v.
float runningMean(float v, float old, int32_t w);

// sqrt(((w - 2) s^2 + (w / (w - 1)) (m - v)^2) / (w - 1)) with m the new
// mean, v the new sample, s the old deviation; 0 for a window of 1 or less.
float recursiveSTD(float m, float v, int32_t w, float s);

}  // namespace Analyra::Signature
