/*
 * Turns bytes into lowercase hex text and back, so a string sent through to_hex and then from_hex
 * comes out unchanged.
 */
#pragma once
// Hex text of bytes, for test output and arguments.

#include <stdexcept>
#include <string>

namespace BusTestHelpers {

inline std::string to_hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Taken as unsigned char, since a negative char would give a negative index into d; byte 0xAF
  // gives "af".
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

inline std::string from_hex(const std::string& hex) {
  auto v = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex");
  };
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(v(hex[i]) * 16 + v(hex[i + 1])));
  }
  return out;
}

}  // namespace BusTestHelpers
