#pragma once
// The default text form of log operands, and the print-line joining rule.
//
// Println-style messages are the operands in their default text form with
// exactly one blank between neighbours (nothing is trimmed, so a text that
// already ends in a blank is followed by a second one):
//   text (std::string, std::string_view, const char*, char)  as is;
//       a null const char* prints as "<nil>"
//   std::filesystem::path                                    its text
//   bool                                                     true / false
//   integers, signed char, unsigned char                     decimal
//   enumerations                                             their underlying integer
//   double, float                                            see float_text
//   Support::Error                                           its text
//   Support::Status                                          "<nil>" when ok, else the error text
//   ranges of the above (std::vector, std::array, ...)       "[a b c]"
// Anything else (maps, raw pointers, user records) does not compile: say
// what to print explicitly.

#include <concepts>
#include <filesystem>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

#include "Support_Core/Result.h"

namespace Logger {

// Shortest text that reads back as the same value (32-bit floats separately
// from 64-bit ones), in plain notation when the decimal exponent is in
// [-4, 6) and in exponent form outside it: 2.5, 0.0001, 1e-05, 1e+06, 1.5e+21,
// the usual shortest %g-style default text. NaN, +Inf and -Inf as written
// here; -0 keeps its sign.
std::string float_text(double value);
std::string float_text(float value);
// The same text appended to `out`.
void append_float(std::string& out, double value);
void append_float(std::string& out, float value);

template <class T>
void append_operand(std::string& out, const T& value);

namespace detail {
void append_integer(std::string& out, long long value);
void append_unsigned(std::string& out, unsigned long long value);

template <class T>
inline constexpr bool is_text_v = std::is_convertible_v<const T&, std::string_view>;

template <class R>
void append_range(std::string& out, const R& range) {
  out.push_back('[');
  bool first = true;
  for (const auto& element : range) {
    if (!first) out.push_back(' ');
    first = false;
    // Through the value type, so proxy elements (std::vector<bool>) print too.
    const std::ranges::range_value_t<R> copy = element;
    append_operand(out, copy);
  }
  out.push_back(']');
}
}  // namespace detail

// Appends the default text form of `value` to `out` (see the table above).
template <class T>
void append_operand(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    out.push_back(value);
  } else if constexpr (std::is_enum_v<T>) {
    append_operand(out, static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    detail::append_integer(out, static_cast<long long>(value));
  } else if constexpr (std::is_integral_v<T>) {
    detail::append_unsigned(out, static_cast<unsigned long long>(value));
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    append_float(out, value);
  } else if constexpr (std::is_same_v<T, long double>) {
    append_float(out, static_cast<double>(value));
  } else if constexpr (detail::is_text_v<T>) {
    if constexpr (std::is_pointer_v<T>) {
      if (value == nullptr) {
        out += "<nil>";
        return;
      }
    }
    out += std::string_view(value);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    out += value.native();
  } else if constexpr (std::is_same_v<T, Support::Error>) {
    out += value.text;
  } else if constexpr (std::is_same_v<T, Support::Status>) {
    out += value.ok() ? std::string_view("<nil>") : std::string_view(value.error().text);
  } else if constexpr (std::ranges::input_range<T>) {
    detail::append_range(out, value);
  } else {
    static_assert(!sizeof(T), "no default log text for this type: convert it explicitly");
  }
}

// Appends the operands in their default text form, one blank between
// neighbours, to `out`.
template <class... Args>
void append_operands(std::string& out, const Args&... args) {
  bool first = true;
  ((first ? void(first = false) : out.push_back(' '), append_operand(out, args)), ...);
}

// The operands in their default text form, one blank between neighbours.
template <class... Args>
std::string join_operands(const Args&... args) {
  std::string out;
  append_operands(out, args...);
  return out;
}

// A guess of the bytes `value`'s text takes, for sizing a line once: exact
// for text, a short number's width for anything else.
template <class T>
std::size_t operand_size_hint(const T& value) {
  if constexpr (detail::is_text_v<T>) {
    if constexpr (std::is_pointer_v<T>) {
      if (value == nullptr) return 5;
    }
    return std::string_view(value).size();
  } else {
    return 24;
  }
}

}  // namespace Logger
