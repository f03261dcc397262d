#include "Dtw.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace Analyra::Signature {

float dtw(std::span<const float> a, std::span<const float> b, int32_t maxIndexDistance, float aiFeedRate) {
  const int n = static_cast<int>(a.size());
  const int m = static_cast<int>(b.size());
  if (n > kMaxOfPeriodLen || m > kMaxOfPeriodLen) return kCellSentinel;
  constexpr int kSide = kMaxOfPeriodLen + 1;
  std::array<float, kSide * kSide> D;
  const int width = m + 1;
  std::fill_n(D.begin(), (n + 1) * width, kCellSentinel);
  D[0] = 0.0f;
  const int r = std::max(std::abs(n - m), static_cast<int>(maxIndexDistance));
  for (int i = 1; i <= n; ++i) {
    const int lo = std::max(1, i - r);
    const int hi = std::min(m, i + r);
    const float ai = a[static_cast<std::size_t>(i - 1)];
    const float ti = static_cast<float>(i - 1) * aiFeedRate;
    float* row = &D[static_cast<std::size_t>(i * width)];
    const float* up = row - width;
    // The left neighbour stays in a register: it is the only value the
    // cells of a row wait for, so the costs and the upper minimum overlap.
    float left = row[lo - 1];
    for (int j = lo; j <= hi; ++j) {
      const float dv = ai - b[static_cast<std::size_t>(j - 1)];
      const float dt = ti - static_cast<float>(j - 1) * aiFeedRate;
      const double cost = std::sqrt(static_cast<double>(dv * dv + dt * dt));
      // The minimum of float cells is exact, in float as in double.
      const float best = std::min(std::min(up[j], up[j - 1]), left);
      left = static_cast<float>(static_cast<double>(best) + cost);
      row[j] = left;
    }
  }
  return D[static_cast<std::size_t>(n * width + m)];
}

float clusterDTWOption(std::span<const float> a, std::span<const float> b, int32_t maxIndexDistance,
                       float aiFeedRate, int32_t option) {
  if (option == E_RC_DIFFERENT_PEIOD_OPTION1) return dtw(a, b, maxIndexDistance, aiFeedRate);
  const std::size_t m = std::min(a.size(), b.size());
  if (option == E_RC_REMOVE_FROM_LAST_VALUE_OPTION2)
    return dtw(a.first(m), b.first(m), maxIndexDistance, aiFeedRate);
  return dtw(a.last(m), b.last(m), maxIndexDistance, aiFeedRate);
}

int32_t samplesPerSecond(float aiFeedRate) {
  const float perSecond = 1.0f / aiFeedRate;
  // Out-of-range values (a zero or absurd feed) must not reach an undefined conversion.
  if (!(perSecond > -2.0e9f && perSecond < 2.0e9f)) return 0;
  return static_cast<int32_t>(perSecond);
}

}  // namespace Analyra::Signature
