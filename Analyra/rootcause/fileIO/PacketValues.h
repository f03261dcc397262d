#pragma once
// Reading the values of a root-cause packet: a JSON object with the keys
// "ID", "FriendlyName", "TroubleshootingSteps", "WaveCount",
// "CloudVerified", "isignored", "statsCoeff", "Signature", "Stats". Values
// come as texts or numbers, tables as arrays or as their JSON text; a
// missing key reads as no value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support_Core/Result.h"

namespace Analyra::fileIO {

using FloatTable = std::vector<std::vector<float>>;

// The JSON text of a table longer than this is refused unread.
inline constexpr std::size_t kMaxTableTextBytes = 256u * 1024u;

// The value under `key`, or a null value when `packet` is no object or
// lacks the key.
const nlohmann::json& packetValue(const nlohmann::json& packet, std::string_view key);

// A decimal text or an integer; anything else (a text that does not parse
// included) gives 0.
int64_t InterToInt(const nlohmann::json& value);

// A text as it stands, an integer in decimal; anything else gives "".
std::string InterToString(const nlohmann::json& value);

// A text parsed as a 32-bit float (error when it does not parse), a
// floating-point number; integers and anything else give 0.
Support::Result<float> InterToFloat32(const nlohmann::json& value);

// A table, or the JSON text of one; integers, floats and anything else
// give an empty table. Errors: text that does not decode, and a table whose
// rows are not lists of numbers.
Support::Result<FloatTable> InterTo2DFloat(const nlohmann::json& value);

}  // namespace Analyra::fileIO
