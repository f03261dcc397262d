#include "Logging_Core/TextForm.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace Logger {
namespace text_form {
namespace {

// Writes the text of `value` at `at` (64 bytes are enough) and returns its
// end. One shortest conversion: the plain form is the same digits with the
// point moved, which is what the shortest fixed conversion gives.
template <class F>
char* shortest_text(F value, char* at) {
  auto put = [&at](std::string_view text) {
    for (char c : text) *at++ = c;
    return at;
  };
  if (std::isnan(value)) return put("NaN");
  if (std::isinf(value)) return put(value > 0 ? "+Inf" : "-Inf");
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                 std::chars_format::scientific);
  if (ec != std::errc{}) return put("NaN");  // cannot happen with this buffer size
  const std::string_view scientific(buffer, static_cast<size_t>(end - buffer));
  // The exponent decides the notation; to_chars writes it as e<sign><digits>.
  const size_t e = scientific.find('e');
  int exponent = 0;
  for (size_t i = e + 2; i < scientific.size(); ++i) exponent = exponent * 10 + (scientific[i] - '0');
  if (scientific[e + 1] == '-') exponent = -exponent;
  // Default text: exponent form below 1e-4 and from 1e6 up
  // (shortest digits; 123456 stays plain, 1e+06 and 9.223372036854776e+18 do not).
  if (exponent < -4 || exponent >= 6) return put(scientific);
  // The significant digits, without sign and point: d or d.ddd.
  const bool negative = scientific[0] == '-';
  const std::string_view mantissa = scientific.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
  char digits[32];
  size_t count = 0;
  for (char c : mantissa) {
    if (c != '.') digits[count++] = c;
  }
  if (negative) *at++ = '-';
  if (exponent < 0) {
    *at++ = '0';
    *at++ = '.';
    for (int z = -1; z > exponent; --z) *at++ = '0';
    return put(std::string_view(digits, count));
  }
  const size_t whole = static_cast<size_t>(exponent) + 1;
  for (size_t i = 0; i < whole; ++i) *at++ = i < count ? digits[i] : '0';
  if (count > whole) {
    *at++ = '.';
    for (size_t i = whole; i < count; ++i) *at++ = digits[i];
  }
  return at;
}

template <class F>
std::string text_of(F value) {
  char buffer[64];
  return std::string(buffer, static_cast<size_t>(shortest_text(value, buffer) - buffer));
}

template <class F>
void append_text_of(std::string& out, F value) {
  char buffer[64];
  out.append(buffer, static_cast<size_t>(shortest_text(value, buffer) - buffer));
}

}  // namespace
}  // namespace text_form

std::string float_text(double value) { return text_form::text_of(value); }
std::string float_text(float value) { return text_form::text_of(value); }
void append_float(std::string& out, double value) { text_form::append_text_of(out, value); }
void append_float(std::string& out, float value) { text_form::append_text_of(out, value); }

namespace detail {
void append_integer(std::string& out, long long value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<size_t>(end - buffer));
}
void append_unsigned(std::string& out, unsigned long long value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<size_t>(end - buffer));
}
}  // namespace detail

}  // namespace Logger
