#include "rootcause/RootCauseServices.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <optional>

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"

namespace Analyra {

namespace {

std::optional<long long> decimal(const std::string& text) {
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::string sortNumbers(std::vector<std::string>& items) {
  std::string error;
  // A list of fewer than two texts is never compared, so it meets no error.
  if (items.size() < 2) return error;
  for (const auto& t : items) {
    if (!decimal(t)) error = "strconv: parsing \"" + t + "\": invalid syntax";
  }
  std::stable_sort(items.begin(), items.end(), [](const std::string& a, const std::string& b) {
    auto x = decimal(a), y = decimal(b);
    if (x && y) return *x < *y;
    return x.has_value() && !y.has_value();
  });
  return error;
}

bool NotAvailableRootCause::CheckModel(const std::string& group) const {
  std::error_code ec;
  return std::filesystem::exists(root_ + "data/roots/" + group + "/types/Normal/signature.csv", ec);
}

void NotAvailableRootCause::RootCauseTaskControl(OutputList&, bool training, std::stop_token stop) {
  Logger::WarningLogger.Print(kRootCauseNotAvailable);
  if (training) return;
  while (!stop.stop_requested()) {
    if (!sleeper_.sleep_for(std::chrono::seconds(10), stop)) return;
  }
}

}  // namespace Analyra
