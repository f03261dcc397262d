#include "rootcause/CycleMessage.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "Support_Core/JsonRead.h"

namespace Analyra::rootcause {

namespace {

// The row index a key spells: "0", or digits without a leading zero.
std::optional<std::size_t> rowIndex(const std::string& key) {
  if (key.empty() || key.size() > 3) return std::nullopt;  // more than 999 rows is refused anyway
  if (key.size() > 1 && key[0] == '0') return std::nullopt;
  std::size_t v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::size_t>(c - '0');
  }
  return v;
}

std::optional<float> finiteFloat(const nlohmann::json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
    return std::nullopt;
  const auto f = static_cast<float>(d);
  if (!std::isfinite(f)) return std::nullopt;
  return f;
}

}  // namespace

Support::Status checkCycle(const CycleRows& rows, int channels) {
  if (rows.empty()) return Support::Error::failure("a cycle of no rows");
  if (rows.size() > kMaxCycleRows)
    return Support::Error::failure("a cycle of " + std::to_string(rows.size()) + " rows, more than " +
                                   std::to_string(kMaxCycleRows));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].size() != static_cast<std::size_t>(channels))
      return Support::Error::failure("row " + std::to_string(i) + " has " + std::to_string(rows[i].size()) +
                                     " values for " + std::to_string(channels) + " channels");
  }
  return {};
}

Support::Result<CycleRows> decodeCycle(std::string_view text, int channels) {
  if (text.size() > kMaxCycleMessageBytes)
    return Support::Error::failure("a message of " + std::to_string(text.size()) + " bytes, more than " +
                                   std::to_string(kMaxCycleMessageBytes));
  auto parsed = Support::read_json(text);
  if (!parsed) return Support::Error::failure("not JSON: " + parsed.error().text);
  const nlohmann::json& obj = parsed.value();
  if (!obj.is_object()) return Support::Error::failure("not a JSON object");
  const std::size_t n = obj.size();
  if (n > kMaxCycleRows)
    return Support::Error::failure("a cycle of " + std::to_string(n) + " rows, more than " +
                                   std::to_string(kMaxCycleRows));
  CycleRows rows(n);
  std::vector<bool> seen(n, false);
  for (const auto& [key, value] : obj.items()) {
    auto i = rowIndex(key);
    // Keys are unique in a parsed object, so n keys each below n are exactly 0..n-1.
    if (!i || *i >= n || seen[*i]) return Support::Error::failure("the keys are not exactly \"0\" to \"n-1\"");
    seen[*i] = true;
    if (!value.is_array()) return Support::Error::failure("row " + key + " is not a list of numbers");
    auto& row = rows[*i];
    row.reserve(value.size());
    for (const auto& v : value) {
      auto f = finiteFloat(v);
      if (!f) return Support::Error::failure("row " + key + " holds a value that is not a finite 32-bit number");
      row.push_back(*f);
    }
  }
  if (auto st = checkCycle(rows, channels); !st) return st.error();
  return rows;
}

}  // namespace Analyra::rootcause
