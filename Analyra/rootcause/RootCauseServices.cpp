#include "rootcause/RootCauseServices.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "Support_Core/NumberText.h"

namespace Analyra {

namespace root_cause_services {
namespace {

std::optional<std::int64_t> decimal(const std::string& text) {
  auto v = Support::parse_i64(text);
  if (!v) return std::nullopt;
  return v.value();
}

}  // namespace
}  // namespace root_cause_services

std::string sortNumbers(std::vector<std::string>& items) {
  std::string error;
  // A list of fewer than two texts is never compared, so it meets no error.
  if (items.size() < 2) return error;
  for (const auto& t : items) {
    if (!root_cause_services::decimal(t)) error = "strconv: parsing \"" + t + "\": invalid syntax";
  }
  std::stable_sort(items.begin(), items.end(), [](const std::string& a, const std::string& b) {
    auto x = root_cause_services::decimal(a), y = root_cause_services::decimal(b);
    if (x && y) return *x < *y;
    return x.has_value() && !y.has_value();
  });
  return error;
}

}  // namespace Analyra
