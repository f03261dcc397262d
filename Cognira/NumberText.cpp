#include "NumberText.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace Cognira {

namespace {

const char* non_finite_text(double value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "+Inf" : "-Inf";
}

std::string printf_text(const char* format, double value) {
  if (!std::isfinite(value)) return non_finite_text(value);
  // The largest finite double needs 309 integer digits in "%f".
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, format, value);
  return std::string(buf, static_cast<std::size_t>(n > 0 ? n : 0));
}

}  // namespace

std::string format_f(double value) { return printf_text("%f", value); }

std::string format_e(double value) { return printf_text("%e", value); }

Support::Result<float> parse_f32(std::string_view text) {
  std::string_view body = text;
  // from_chars takes no leading "+"; the model files write "+Inf".
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
      return Support::Error::failure("not a number");
    }
  }
  if (body.empty()) return Support::Error::failure("empty number text");
  float value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return Support::Error::failure("value out of range of a 32-bit float");
  }
  if (ec != std::errc() || end != body.data() + body.size()) {
    return Support::Error::failure("not a number");
  }
  return value;
}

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
  int exp = 0;
  std::string_view exp_text = text.substr(e + 1);
  bool negative_exp = !exp_text.empty() && exp_text.front() == '-';
  if (!exp_text.empty() && (exp_text.front() == '-' || exp_text.front() == '+')) {
    exp_text.remove_prefix(1);
  }
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (negative_exp) exp = -exp;
  if (a > 1.0f) return exp + 1;
  // 0 < a < 1: "0." then -exp-1 leading zeros, then the digits.
  int zeros = -exp - 1;
  for (char c : digits) zeros += c == '0';
  return 1 + zeros;
}

}  // namespace Cognira
