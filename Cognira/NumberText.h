#pragma once
// Number texts of the learning engine: the six-decimal form every value
// passes through (latest values, model files), the exponent form of the
// determinant log line, the strict text -> 32-bit float parse, and the digit
// count of the raw rescaling.

#include <string>
#include <string_view>

#include "Support_Core/Result.h"

namespace Cognira {

// "%f" of the value as a 64-bit number: an optional "-", the integer
// digits, a point and six digits; never an exponent. NaN is "NaN" and the
// infinities "+Inf" and "-Inf".
std::string format_f(double value);

// "%e": six digits after the point and a signed exponent of at least two
// digits (1.234560e-09); NaN and the infinities as in format_f.
std::string format_e(double value);

// The whole text as a decimal number rounded straight to a 32-bit float
// (no detour through 64 bits). A leading "+" is allowed, so "+Inf" reads
// back; "NaN", "Inf" and "-Inf" are accepted. Errors: an empty text, any
// character left over, and a finite value beyond the 32-bit range.
Support::Result<float> parse_f32(std::string_view text);

// The digit count of the raw rescaling, taken on |v| written as the
// shortest 32-bit text without exponent: above 1 the number of integer
// digits; 0 and 1 give 1; between 0 and 1, 1 plus every "0" after the point
// (0.05 -> 2, 0.105 -> 2, 0.0000001 -> 7). NaN and infinities give 1.
int countDigitsString(float v);

}  // namespace Cognira
