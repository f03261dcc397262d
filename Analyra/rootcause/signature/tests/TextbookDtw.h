#pragma once
// A textbook DTW written independently of the library, as the oracle of
// the tests and the baseline of the benchmark: the full (n+1) x (m+1)
// table on the heap in double, infinity outside, no band unless asked, and
// the same local cost sqrt((a_i - b_j)^2 + ((i - j) * feed)^2).

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace SignatureOracle {

// band < 0: no band; else |i - j| <= band.
inline double textbookDtw(const std::vector<float>& a, const std::vector<float>& b, double feed, int band = -1) {
  const std::size_t n = a.size(), m = b.size();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> D((n + 1) * (m + 1), inf);
  D[0] = 0.0;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const long gap = static_cast<long>(i) - static_cast<long>(j);
      if (band >= 0 && std::labs(gap) > band) continue;
      const double dv = static_cast<double>(a[i - 1]) - static_cast<double>(b[j - 1]);
      const double dt = static_cast<double>(gap) * feed;
      const double cost = std::sqrt(dv * dv + dt * dt);
      D[i * (m + 1) + j] = cost + std::min({D[(i - 1) * (m + 1) + j], D[i * (m + 1) + j - 1], D[(i - 1) * (m + 1) + j - 1]});
    }
  }
  return D[n * (m + 1) + m];
}

}  // namespace SignatureOracle
