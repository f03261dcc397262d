#pragma once
// One warning line of a kind at most once a period, for faults that outside
// input can repeat at the rate of the bus (refused values): the first line
// is written at once, the ones after it within the period are only counted,
// and the next line written says how many were held back.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace Dispatra {

inline constexpr std::chrono::seconds kWarningPeriod{60};

class WarningThrottle {
 public:
  // The line to write now for `text`, or nothing while the period of the
  // last line written runs. `now` is a monotonic time.
  std::optional<std::string> pass(const std::string& text,
                                  std::chrono::steady_clock::time_point now);

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::size_t held_ = 0;
};

}  // namespace Dispatra
