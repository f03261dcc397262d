#include "rootcause/fileIO/PacketValues.h"

#include <cmath>
#include <limits>

#include "Logging_Core/OutsideText.h"
#include "Support_Core/JsonRead.h"
#include "Support_Core/NumberText.h"
#include "rootcause/fileIO/Listing.h"

namespace Analyra::fileIO {

std::string packetLogText(const nlohmann::json& value) {
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() > kMaxLoggedPacketBytes) {
    const std::size_t total = text.size();
    text.resize(kMaxLoggedPacketBytes);
    text += "... (" + std::to_string(total - kMaxLoggedPacketBytes) + " more bytes)";
  }
  return Logger::outside_text(text);
}

const nlohmann::json& packetValue(const nlohmann::json& packet, std::string_view key) {
  static const nlohmann::json none;
  if (!packet.is_object()) return none;
  auto it = packet.find(key);
  return it == packet.end() ? none : *it;
}

int64_t InterToInt(const nlohmann::json& value) {
  if (value.is_string()) return decimalValue(value.get_ref<const std::string&>()).value_or(0);
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return 0;
}

std::string InterToString(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  return "";
}

std::optional<float> finiteFloat32(double value) {
  // The conversion itself is undefined past the float range, so the range
  // is tested on the double.
  if (!std::isfinite(value) || std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max()))
    return std::nullopt;
  return static_cast<float>(value);
}

Support::Result<float> InterToFloat32(const nlohmann::json& value) {
  if (value.is_string()) {
    auto v = Support::parse_f32(value.get_ref<const std::string&>());
    if (!v) return Support::Error::failure("InterToFloat32: " + v.error().text);
    if (!std::isfinite(v.value())) return Support::Error::failure("InterToFloat32: a value that is not finite");
    return v.value();
  }
  if (value.is_number_float()) {
    auto f = finiteFloat32(value.get<double>());
    if (!f) return Support::Error::failure("InterToFloat32: a value beyond the 32-bit float range");
    return *f;
  }
  return 0.0f;
}

namespace {

Support::Result<FloatTable> tableOf(const nlohmann::json& doc) {
  if (!doc.is_array()) return Support::Error::failure("InterTo2DFloat: not a table");
  FloatTable out;
  out.reserve(doc.size());
  for (const auto& row : doc) {
    if (!row.is_array()) return Support::Error::failure("InterTo2DFloat: a row is not a list");
    std::vector<float> values;
    values.reserve(row.size());
    for (const auto& v : row) {
      if (!v.is_number()) return Support::Error::failure("InterTo2DFloat: a value is not a number");
      auto f = finiteFloat32(v.get<double>());
      if (!f) return Support::Error::failure("InterTo2DFloat: a value beyond the 32-bit float range");
      values.push_back(*f);
    }
    out.push_back(std::move(values));
  }
  return out;
}

}  // namespace

Support::Result<FloatTable> InterTo2DFloat(const nlohmann::json& value) {
  if (value.is_array()) return tableOf(value);
  if (!value.is_string()) return FloatTable{};
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() > kMaxTableTextBytes) return Support::Error::failure("InterTo2DFloat: table text too long");
  auto doc = Support::read_json(text);
  if (!doc) return Support::Error::failure("InterTo2DFloat: the table text does not decode: " + doc.error().text);
  return tableOf(doc.value());
}

}  // namespace Analyra::fileIO
