/*
 * Makes outside text fit for a log line in one pass over its bytes, keeping no state between
 * calls. Both the yes/no check and the escaping ask control_byte and direction_control_at, so they
 * agree on what counts as a control.
 */
#include "Logging_Core/OutsideText.h"

namespace Logger {

namespace outside_text_file {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Needs the unsigned value: as a signed char, UTF-8 bytes from 0x80 up would be negative and pass
// the first test.
bool control_byte(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

}  // namespace
}  // namespace outside_text_file

std::size_t direction_control_at(std::string_view text, std::size_t at) {
  // U+061C is two bytes, D8 9C; the others three: E2 80 8E-8F, E2 80 AA-AE,
  // E2 81 A6-A9.
  if (at + 2 <= text.size() && static_cast<unsigned char>(text[at]) == 0xD8 &&
      static_cast<unsigned char>(text[at + 1]) == 0x9C) {
    return 2;
  }
  // Past this check both following bytes can be read; a sequence cut short by the end of the text
  // gives 0.
  if (at + 3 > text.size() || static_cast<unsigned char>(text[at]) != 0xE2) return 0;
  const auto second = static_cast<unsigned char>(text[at + 1]);
  const auto third = static_cast<unsigned char>(text[at + 2]);
  if (second == 0x80 && (third == 0x8E || third == 0x8F || (third >= 0xAA && third <= 0xAE))) return 3;
  if (second == 0x81 && third >= 0xA6 && third <= 0xA9) return 3;
  return 0;
}

bool has_control_characters(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (outside_text_file::control_byte(static_cast<unsigned char>(text[i])) || direction_control_at(text, i) != 0)
      return true;
  }
  return false;
}

std::string outside_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Through unsigned char: plain char is signed on x86 and unsigned on ARM.
    const auto byte = static_cast<unsigned char>(c);
    if (!outside_text_file::control_byte(byte)) {
      if (const std::size_t n = direction_control_at(text, i); n != 0) {
        // The code point of 110xxxxx 10xxxxxx or 1110xxxx 10xxxxxx 10xxxxxx.
        unsigned cp = byte & (n == 2 ? 0x1Fu : 0x0Fu);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(outside_text_file::kHex[(cp >> shift) & 0x0Fu]);
        // The loop's own step adds the last byte; without this skip the continuation bytes would
        // be copied after the escape.
        i += n - 1;
        continue;
      }
      out.push_back(c);
      continue;
    }
    switch (byte) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        // High digit first: 0x1B becomes "\x1B".
        out.push_back(outside_text_file::kHex[byte >> 4]);
        out.push_back(outside_text_file::kHex[byte & 0x0F]);
    }
  }
  return out;
}

}  // namespace Logger
