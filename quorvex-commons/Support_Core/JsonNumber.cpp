#include "Support_Core/JsonNumber.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace Support {

namespace json_number {
namespace {

// The shortest round-trip digits of a value and where the decimal point
// goes: value = 0.d1d2...dn * 10^(point), i.e. `point` digits before it.
struct Digits {
  bool negative = false;
  std::string digits;  // no leading zeros, except "0" for zero
  int point = 0;       // exponent of the scientific form + 1
};

// Takes the digits from the scientific shortest form of std::to_chars,
// which the standard guarantees to be the fewest that read back exactly.
// The plain form is laid out from them rather than taken from
// chars_format::fixed, because the library prints the exact binary value of
// large integers there ("99999999999999991611392" for 1e23) instead of the
// shortest digits padded with zeros.
template <class F>
Digits shortest_digits(F value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));

  Digits d;
  std::size_t i = 0;
  if (text[i] == '-') {
    d.negative = true;
    ++i;
  }
  while (text[i] != 'e') {
    if (text[i] != '.') d.digits.push_back(text[i]);
    ++i;
  }
  ++i;  // 'e'
  const bool neg_exp = text[i] == '-';
  ++i;  // sign
  int exp = 0;
  std::from_chars(text.data() + i, text.data() + text.size(), exp);
  d.point = (neg_exp ? -exp : exp) + 1;
  return d;
}

std::string plain_text(const Digits& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-d.point), '0');
    out.append(d.digits);
  } else if (d.point >= n) {
    out.append(d.digits);
    out.append(static_cast<std::size_t>(d.point - n), '0');
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(d.point));
  }
  return out;
}

std::string exponent_text(const Digits& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  const int exp = d.point - 1;
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  out.append(std::to_string(exp < 0 ? -exp : exp));
  return out;
}

template <class F>
Error non_finite(F value) {
  std::string what = std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
  return Error::failure("JSON cannot hold the number " + what);
}

template <class F>
Result<std::string> format_json(F value, F low, F high) {
  if (!std::isfinite(value)) return non_finite(value);
  const Digits d = shortest_digits(value);
  const F mag = std::fabs(value);
  if (mag != 0 && (mag < low || mag >= high)) return exponent_text(d);
  return plain_text(d);
}

}  // namespace
}  // namespace json_number

Result<std::string> format_double(double value) { return json_number::format_json(value, 1e-6, 1e21); }

Result<std::string> format_float(float value) { return json_number::format_json(value, 1e-6f, 1e21f); }

Result<std::string> format_fixed_shortest(double value) {
  if (!std::isfinite(value)) return json_number::non_finite(value);
  return json_number::plain_text(json_number::shortest_digits(value));
}

std::string format_int64(std::int64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

std::string format_uint64(std::uint64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

}  // namespace Support
