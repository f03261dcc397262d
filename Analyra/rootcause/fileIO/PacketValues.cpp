/*
 * Turns loosely typed JSON packet values into integers, texts, floats and tables, and writes
 * packets as bounded log text. packetValue gives a null value for a missing key, which the integer
 * and text readers turn into 0 or "", so callers can chain them without testing for the key. The
 * float and table readers report bad content as an error instead. The log functions let the JSON
 * serializer write into a BoundedText, which stores the beginning and counts the rest.
 */
#include "rootcause/fileIO/PacketValues.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <limits>

#include "Logging_Core/OutsideText.h"
#include "Support_Core/JsonRead.h"
#include "Support_Core/NumberText.h"
#include "rootcause/fileIO/Listing.h"

namespace Analyra::fileIO {

namespace packet_values {
namespace {

// Keeps the first `limit` bytes written to it and counts all of them.
class BoundedText final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit BoundedText(std::size_t limit) : limit_(limit) {}
  void write_character(char c) override {
    if (text.size() < limit_) text.push_back(c);
    ++total;
  }
  // The subtraction cannot wrap, since `text` is shorter than the limit here. With a limit of
  // 65536 and 65530 bytes held, a piece of 10 adds 6 bytes while `total` grows to 65540, which
  // loggedText reports as 4 more bytes.
  void write_characters(const char* s, std::size_t n) override {
    if (text.size() < limit_) text.append(s, std::min(n, limit_ - text.size()));
    total += n;
  }

  std::string text;
  std::size_t total = 0;

 private:
  std::size_t limit_;
};

// The dump of value.dump(-1, ' ', false, replace), written to `out`.
void dumpTo(const nlohmann::json& value, const std::shared_ptr<BoundedText>& out) {
  // With the replace handler, bytes that are not UTF-8 get a substitute character; the default
  // handler would throw.
  nlohmann::detail::serializer<nlohmann::json> serializer(out, ' ', nlohmann::json::error_handler_t::replace);
  serializer.dump(value, false, false, 0);
}

std::string loggedText(BoundedText& out) {
  if (out.total > kMaxLoggedPacketBytes)
    out.text += "... (" + std::to_string(out.total - kMaxLoggedPacketBytes) + " more bytes)";
  return Logger::outside_text(out.text);
}

}  // namespace
}  // namespace packet_values

std::string packetLogText(const nlohmann::json& value) {
  auto out = std::make_shared<packet_values::BoundedText>(kMaxLoggedPacketBytes);
  packet_values::dumpTo(value, out);
  return packet_values::loggedText(*out);
}

std::string packetLogText(const std::vector<nlohmann::json>& values) {
  // One buffer serves the whole list, so the limit covers all values together with the brackets
  // and commas.
  auto out = std::make_shared<packet_values::BoundedText>(kMaxLoggedPacketBytes);
  out->write_character('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out->write_character(',');
    packet_values::dumpTo(values[i], out);
  }
  out->write_character(']');
  return packet_values::loggedText(*out);
}

const nlohmann::json& packetValue(const nlohmann::json& packet, std::string_view key) {
  // Static, so that the returned reference stays valid when there is no value to refer to. A found
  // value is referenced inside `packet` and must not be used after the packet changes or goes
  // away.
  static const nlohmann::json none;
  if (!packet.is_object()) return none;
  auto it = packet.find(key);
  return it == packet.end() ? none : *it;
}

int64_t InterToInt(const nlohmann::json& value) {
  if (value.is_string()) return decimalValue(value.get_ref<const std::string&>()).value_or(0);
  // Unsigned comes first because is_number_integer is true for it as well. A value above INT64_MAX
  // gives 0 instead of wrapping to a negative number.
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return 0;
}

int64_t packetId(const nlohmann::json& packet) { return InterToInt(packetValue(packet, "ID")); }

std::string InterToString(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Tested before the signed case, or 18446744073709551615 would come out as "-1".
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

namespace packet_values {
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
      // Integers pass too, since they are read as doubles. One bad cell fails the whole table; row
      // lengths are not compared here.
      auto f = finiteFloat32(v.get<double>());
      if (!f) return Support::Error::failure("InterTo2DFloat: a value beyond the 32-bit float range");
      values.push_back(*f);
    }
    out.push_back(std::move(values));
  }
  return out;
}

}  // namespace
}  // namespace packet_values

Support::Result<FloatTable> InterTo2DFloat(const nlohmann::json& value) {
  if (value.is_array()) return packet_values::tableOf(value);
  if (!value.is_string()) return FloatTable{};
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() > kMaxTableTextBytes) return Support::Error::failure("InterTo2DFloat: table text too long");
  auto doc = Support::read_json(text);
  if (!doc) return Support::Error::failure("InterTo2DFloat: the table text does not decode: " + doc.error().text);
  // A text that decodes to something other than a list is an error: the text "5" fails here, while
  // the JSON number 5 gives an empty table above.
  return packet_values::tableOf(doc.value());
}

}  // namespace Analyra::fileIO
