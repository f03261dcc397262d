/*
 * Converts bytes to padded base64 text and back through 24-bit groups: three bytes are packed into
 * one integer and cut into four 6-bit values, or the reverse. The decoder stops at the first fault
 * and returns an error without the bytes decoded so far. Neither direction keeps state between
 * calls.
 */
#include "Support_Core/Base64.h"

namespace Support {

namespace base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace
}  // namespace base64

std::string encode_base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned bits = unsigned(static_cast<unsigned char>(bytes[i])) << 16 |
                          unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                          unsigned(static_cast<unsigned char>(bytes[i + 2]));
    out += base64::kAlphabet[bits >> 18 & 63];
    out += base64::kAlphabet[bits >> 12 & 63];
    out += base64::kAlphabet[bits >> 6 & 63];
    out += base64::kAlphabet[bits & 63];
  }
  // One leftover byte takes two characters and two take three, with "=" filling the group: "M"
  // (0x4D) becomes 0x4D0000, whose sextets 19 and 16 give "TQ==".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned bits = unsigned(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) bits |= unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += base64::kAlphabet[bits >> 18 & 63];
    out += base64::kAlphabet[bits >> 12 & 63];
    out += rest == 2 ? base64::kAlphabet[bits >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::vector<unsigned char>> decode_base64(std::string_view text) {
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3);
  unsigned quad[4];
  int n = 0, padding = 0;
  std::size_t pos = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Counted before line breaks are skipped, so error offsets refer to the text as passed in.
    ++pos;
    if (c == '\r' || c == '\n') continue;
    if (padding > 0 && c != '=')
      return Error::failure("illegal base64 data at input byte " + std::to_string(pos - 1));
    if (c == '=') {
      // One byte needs two sextets, so "=" cannot come earlier in a group. With n back at 0 after
      // a padded group, this also refuses a further "=".
      if (n < 2) return Error::failure("illegal base64 data at input byte " + std::to_string(pos - 1));
      ++padding;
      quad[n++] = 0;
    } else {
      const int v = base64::sextet(c);
      if (v < 0) return Error::failure("illegal base64 data at input byte " + std::to_string(pos - 1));
      quad[n++] = unsigned(v);
    }
    if (n == 4) {
      const unsigned bits = quad[0] << 18 | quad[1] << 12 | quad[2] << 6 | quad[3];
      // Bits below the last real byte must be zero: "TQ==" passes, while "TR==" leaves 0x1000 set
      // and fails.
      if ((padding == 2 && (bits & 0xffff)) || (padding == 1 && (bits & 0xff)))
        return Error::failure("illegal base64 data: padding bits set");
      out.push_back(static_cast<unsigned char>(bits >> 16));
      if (padding < 2) out.push_back(static_cast<unsigned char>(bits >> 8));
      if (padding < 1) out.push_back(static_cast<unsigned char>(bits));
      n = 0;
      if (padding > 0) padding = 3;  // only line breaks may follow
    }
  }
  if (n != 0) return Error::failure("illegal base64 data: text ends inside a group");
  return out;
}

}  // namespace Support
