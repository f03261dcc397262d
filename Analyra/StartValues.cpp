/*
 * Turns stored texts into range-checked numbers; a missing key and an unusable text get different
 * fallbacks, and neither ends in an error.
 */
#include "StartValues.h"

#include <climits>
#include <limits>

#include "Support_Core/NumberText.h"

namespace Analyra {

std::optional<double> start_value(std::string_view text, double low, double high, bool& refused) {
  refused = false;
  if (text == kMissingKey) return std::nullopt;
  auto v = Support::parse_f64(text);
  // A NaN would fail both comparisons and so be refused as well.
  if (v && v.value() >= low && v.value() <= high) return v.value();
  refused = true;
  return 0.0;
}

StartValues group_start_values(const GroupParams& group, std::string_view hs, std::string_view days,
                               std::string_view rl) {
  const double f32 = std::numeric_limits<float>::max();
  StartValues out;
  bool refused = false;
  out.H = start_value(hs, 0, 1, refused).value_or(0);
  if (refused) out.refused.push_back("_HS");
  // The default applies to a missing key only: "nil" gives DTNM, while a refused "-3" gives 0 and
  // lists "_Days". Test the flag before the next call, which clears it.
  out.D = start_value(days, 0, f32, refused).value_or(group.DTNM);
  if (refused) out.refused.push_back("_Days");
  out.RL = start_value(rl, -f32, f32, refused).value_or(group.RLnom);
  if (refused) out.refused.push_back("_RL");
  return out;
}

std::int64_t start_time_value(std::string_view text) {
  auto v = Support::parse_i64(text);
  if (!v || v.value() < INT32_MIN || v.value() > INT32_MAX) return 0;
  return v.value();
}

bool reset_requested(const std::optional<std::string>& value) { return value && *value == "1"; }

}  // namespace Analyra
