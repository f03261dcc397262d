#include "Logging_Core/TextForm.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace Logger {
namespace {

template <class F>
std::string shortest_text(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                 std::chars_format::scientific);
  if (ec != std::errc{}) return "NaN";  // cannot happen with this buffer size
  const std::string_view scientific(buffer, static_cast<size_t>(end - buffer));
  // The exponent decides the notation; to_chars writes it as e<sign><digits>.
  const size_t e = scientific.find('e');
  int exponent = 0;
  for (size_t i = e + 2; i < scientific.size(); ++i) exponent = exponent * 10 + (scientific[i] - '0');
  if (scientific[e + 1] == '-') exponent = -exponent;
  // Default text: exponent form below 1e-4 and from 1e6 up
  // (shortest digits; 123456 stays plain, 1e+06 and 9.223372036854776e+18 do not).
  if (exponent < -4 || exponent >= 6) return std::string(scientific);
  auto [fixed_end, fixed_ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (fixed_ec != std::errc{}) return std::string(scientific);
  return std::string(buffer, static_cast<size_t>(fixed_end - buffer));
}

}  // namespace

std::string float_text(double value) { return shortest_text(value); }
std::string float_text(float value) { return shortest_text(value); }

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
