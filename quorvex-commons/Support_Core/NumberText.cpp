#include "Support_Core/NumberText.h"

#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace Support {

namespace number_text {
namespace {

const char* non_finite_text(double value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "+Inf" : "-Inf";
}

// print(buf, size, value) is snprintf with its format written out, so that
// the compiler checks the format against the value.
template <class Print>
std::string printf_text(double value, Print print) {
  if (!std::isfinite(value)) return non_finite_text(value);
  // The largest finite double needs 309 integer digits in "%f".
  char buf[400];
  int n = print(buf, sizeof buf, value);
  return std::string(buf, static_cast<std::size_t>(n > 0 ? n : 0));
}

}  // namespace
}  // namespace number_text

std::string format_f(double value) {
  return number_text::printf_text(
      value, [](char* buf, std::size_t size, double v) { return std::snprintf(buf, size, "%f", v); });
}

std::string format_e(double value) {
  return number_text::printf_text(
      value, [](char* buf, std::size_t size, double v) { return std::snprintf(buf, size, "%e", v); });
}

std::string format_f3(double value) {
  return number_text::printf_text(
      value, [](char* buf, std::size_t size, double v) { return std::snprintf(buf, size, "%.3f", v); });
}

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

namespace number_text {
namespace {

// Takes one leading sign off `body`: from_chars knows "-" but not "+".
// False when what is left cannot start a number.
bool take_plus(std::string_view& body) {
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) return false;
  }
  return !body.empty();
}

}  // namespace
}  // namespace number_text

Result<double> parse_f64(std::string_view text) {
  if (text.empty()) return Error::failure("empty number text");
  std::string_view body = text;
  if (!number_text::take_plus(body)) return Error::failure("not a number");
  // from_chars reads "nan" and "inf"; a reading or a count never is one.
  const std::string_view digits = body.front() == '-' ? body.substr(1) : body;
  if (digits.empty() || !(std::isdigit(static_cast<unsigned char>(digits.front())) || digits.front() == '.')) {
    return Error::failure("not a number");
  }
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return Error::failure("value out of range of a 64-bit float");
  if (ec != std::errc() || end != body.data() + body.size()) return Error::failure("not a number");
  if (!std::isfinite(value)) return Error::failure("value out of range of a 64-bit float");
  return value;
}

Result<std::int64_t> parse_i64(std::string_view text) {
  if (text.empty()) return Error::failure("empty number text");
  std::string_view body = text;
  if (!number_text::take_plus(body)) return Error::failure("not a whole number");
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, 10);
  if (ec == std::errc::result_out_of_range) return Error::failure("value out of range of a 64-bit integer");
  if (ec != std::errc() || end != body.data() + body.size()) return Error::failure("not a whole number");
  return value;
}

}  // namespace Support
