#pragma once
// Reading the values of a root-cause packet: a JSON object with the keys
// "ID", "FriendlyName", "TroubleshootingSteps", "WaveCount",
// "CloudVerified", "isignored", "statsCoeff", "Signature", "Stats". Values
// come as texts or numbers, tables as arrays or as their JSON text; a
// missing key reads as no value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support_Core/Result.h"

namespace Analyra::fileIO {

using FloatTable = std::vector<std::vector<float>>;

// The JSON text of a table longer than this is refused unread.
inline constexpr std::size_t kMaxTableTextBytes = 256u * 1024u;

// Log lines that show packets are cut after this many bytes.
inline constexpr std::size_t kMaxLoggedPacketBytes = 64u * 1024u;

// `value` as JSON text for a log line: bytes that are not UTF-8 replaced
// (never an exception), cut after kMaxLoggedPacketBytes with a note, and
// control characters escaped.
// The dump is cut as it is written: no more than kMaxLoggedPacketBytes of
// it is ever held, however large the value.
std::string packetLogText(const nlohmann::json& value);

// The same for a list of values, as the text of the JSON array of them,
// without a copy of the list.
std::string packetLogText(const std::vector<nlohmann::json>& values);

// The value under `key`, or a null value when `packet` is no object or
// lacks the key.
const nlohmann::json& packetValue(const nlohmann::json& packet, std::string_view key);

// A decimal text or an integer; anything else (a text that does not parse
// included) gives 0.
int64_t InterToInt(const nlohmann::json& value);

// The packet's "ID" read as InterToInt reads it.
int64_t packetId(const nlohmann::json& packet);

// A text as it stands, an integer in decimal; anything else gives "".
std::string InterToString(const nlohmann::json& value);

// `value` as a 32-bit float; none when it is not finite or beyond the
// float range.
std::optional<float> finiteFloat32(double value);

// A text parsed as a 32-bit float, a floating-point number; integers and
// anything else give 0. Errors: a text that does not parse, and a value
// that is not finite or beyond the 32-bit float range.
Support::Result<float> InterToFloat32(const nlohmann::json& value);

// A table, or the JSON text of one (read through the shared bounded
// reader); integers, floats and anything else give an empty table. Errors:
// text that does not decode or nests past Support::kMaxJsonDepth, a table
// whose rows are not lists of numbers, and a value beyond the 32-bit float
// range.
Support::Result<FloatTable> InterTo2DFloat(const nlohmann::json& value);

}  // namespace Analyra::fileIO
