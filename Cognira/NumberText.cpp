#include "NumberText.h"

#include <charconv>
#include <cmath>
#include <string>

namespace Cognira {

int countDigitsString(float v) {
  float a = std::fabs(v);
  if (!std::isfinite(a) || a == 0.0f || a == 1.0f) return 1;
  // Shortest digits and decimal exponent of the 32-bit value: the plain
  // text is laid out from them (d1.d2d3... times 10^exp).
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = text.find('e');
  std::string digits;
  for (std::size_t i = 0; i < e; ++i) {
    if (text[i] != '.') digits.push_back(text[i]);
  }
  const int exp = static_cast<int>(Support::parse_i64(text.substr(e + 1)).value_or(0));
  if (a > 1.0f) return exp + 1;
  // 0 < a < 1: "0." then -exp-1 leading zeros, then the digits.
  int zeros = -exp - 1;
  for (char c : digits) zeros += c == '0';
  return 1 + zeros;
}

}  // namespace Cognira
