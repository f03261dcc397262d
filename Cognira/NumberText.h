#pragma once
// Number texts of the learning engine: the shared six-decimal, exponent and
// strict float forms, and the digit count of the raw rescaling.

#include "Support_Core/NumberText.h"

namespace Cognira {

using Support::format_e;
using Support::format_f;
using Support::parse_f32;

// The digit count of the raw rescaling, taken on |v| written as the
// shortest 32-bit text without exponent: above 1 the number of integer
// digits; 0 and 1 give 1; between 0 and 1, 1 plus every "0" after the point
// (0.05 -> 2, 0.105 -> 2, 0.0000001 -> 7). NaN and infinities give 1.
int countDigitsString(float v);

}  // namespace Cognira
