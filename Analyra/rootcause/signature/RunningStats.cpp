#include "RunningStats.h"

#include <cmath>

namespace Analyra::Signature {

float runningMean(float v, float old, int32_t w) {
  const float fw = static_cast<float>(w);
  return (v + (fw - 1.0f) * old) / fw;
}

float recursiveSTD(float m, float v, int32_t w, float s) {
  // A window of 1 (a matched type that counted no wave) would divide by zero.
  if (w <= 1) return 0.0f;
  const float fw = static_cast<float>(w);
  const float dm = m - v;
  return std::sqrt(((fw - 2.0f) * (s * s) + (fw / (fw - 1.0f)) * (dm * dm)) / (fw - 1.0f));
}

}  // namespace Analyra::Signature
