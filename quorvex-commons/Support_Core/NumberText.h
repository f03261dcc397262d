#pragma once
// Number texts shared by the programs: the six-decimal form ("%f") of CSV
// cells, keys and model files, its three-decimal and exponent relatives,
// and the strict text -> number parses.

#include <cstdint>
#include <string>
#include <string_view>

#include "Support_Core/Result.h"

namespace Support {

// "%f" of the value as a 64-bit number: an optional "-", the integer
// digits, a point and six digits; never an exponent. NaN is "NaN" and the
// infinities "+Inf" and "-Inf".
std::string format_f(double value);

// "%.3f": the same with three digits after the point.
std::string format_f3(double value);

// "%e": six digits after the point and a signed exponent of at least two
// digits (1.234560e-09); NaN and the infinities as in format_f.
std::string format_e(double value);

// The whole text as a decimal number rounded straight to a 32-bit float
// (no detour through 64 bits). A leading "+" is allowed, so "+Inf" reads
// back; "NaN", "Inf" and "-Inf" are accepted. Errors: an empty text, any
// character left over, and a finite value beyond the 32-bit range.
Result<float> parse_f32(std::string_view text);

// The whole text as a finite 64-bit float: an optional sign, digits with an
// optional point and exponent. Errors: an empty text, any character left
// over (blanks included), "nan", "inf" and their kin, and a value beyond
// the 64-bit range. The one reader of number texts that come from outside
// (Redis keys, CSV cells, control values).
Result<double> parse_f64(std::string_view text);

// The whole text as a decimal 64-bit integer: an optional sign and digits
// only. Errors: an empty text, a point, an exponent or any other character
// left over, and a value beyond the 64-bit range.
Result<std::int64_t> parse_i64(std::string_view text);

}  // namespace Support
