/*
 * Checks UTF-8 strictly and repairs it: repair_utf8 walks the text once, asks utf8_sequence_length
 * about bytes from 0x80 up, and copies the stretches between bad bytes whole.
 */
#include "Support_Core/Utf8.h"

namespace Support {

std::size_t utf8_sequence_length(const unsigned char* p, std::size_t avail) {
  const unsigned char b0 = p[0];
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0x80..0xBF are continuation bytes; 0xC0 and 0xC1 could only start overlong forms.
  if (b0 < 0xC2) {
    return 0;
  } else if (b0 < 0xE0) {
    need = 2;
  } else if (b0 < 0xF0) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 < 0xF5) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  // The length is tested first, so a truncated sequence is never read past `avail`.
  if (avail < need || p[1] < lo || p[1] > hi) return 0;
  for (std::size_t k = 2; k < need; ++k) {
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  }
  return need;
}

std::string repair_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::string out;
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    if (std::size_t len = utf8_sequence_length(p + i, n - i); len != 0) {
      i += len;
      continue;
    }
    if (out.empty()) out.reserve(n + 8);
    out.append(text.data() + run, i - run);
    out.append(kUtf8Replacement);
    // Only one byte is skipped: E2 82 41 gives two replacements, then "A".
    run = ++i;
  }
  // `run` moves only past a bad byte, so 0 means none was found.
  if (run == 0) return std::string(text);
  out.append(text.data() + run, n - run);
  return out;
}

}  // namespace Support
