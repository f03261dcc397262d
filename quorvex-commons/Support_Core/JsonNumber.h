#pragma once
// Number text for every JSON output of the agent.
//
// Floating-point values are written with the fewest significant digits that
// read back as the same value (64-bit and 32-bit values each at their own
// precision). Plain notation is used for 1e-6 <= |x| < 1e21 ("5", "2.5",
// "100000000000000000000", "0.000001"); outside that range the exponent form
// is used, with the sign always shown and no leading zeros in the exponent
// ("1e-7", "1.5e-10", "1e+21"). Negative zero is "-0". JSON has no text for
// NaN or the infinities, so they are refused with an error instead of being
// written as something a reader would take for a real value.

#include <cstdint>
#include <string>

#include "Support_Core/Result.h"

namespace Support {

// Shortest round-trip text of a 64-bit value, in the layout above.
// Error (Failure) for NaN and +/-infinity.
Result<std::string> format_double(double value);

// Shortest text that reads back as the same 32-bit value (0.1f -> "0.1"),
// in the layout above; the range test is made on the float itself.
// Error (Failure) for NaN and +/-infinity.
Result<std::string> format_float(float value);

// Shortest round-trip digits of a 64-bit value, always in plain notation,
// whatever the magnitude (1e-7 -> "0.0000001", 1e21 -> "1000000000000000000000").
// Digits beyond the shortest ones are zeros. Error for NaN and +/-infinity.
Result<std::string> format_fixed_shortest(double value);

// Exact decimal text of an integer.
std::string format_int64(std::int64_t value);
std::string format_uint64(std::uint64_t value);

}  // namespace Support
