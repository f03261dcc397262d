#pragma once
// Whether an outside value can stand for a quantity the agent keeps as a
// 32-bit float (sensor readings and the values derived from them end up in
// the learning engine's 32-bit models).

#include <cmath>
#include <limits>

namespace Support {

// Finite and no larger in magnitude than the largest finite 32-bit float.
inline bool fits_f32(double value) {
  return std::isfinite(value) && std::fabs(value) <= static_cast<double>(std::numeric_limits<float>::max());
}

}  // namespace Support
