#pragma once
// UTF-8 well-formedness, shared by the JSON writer and the readers of
// configuration files.

#include <cstddef>
#include <string>
#include <string_view>

namespace Support {

// The UTF-8 encoding of U+FFFD, written in place of each bad byte.
inline constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence starting at p (2..4), or 0 when
// the bytes there are not one (stray continuation byte, truncated sequence,
// overlong form, encoded surrogate, beyond U+10FFFF). p[0] must be >= 0x80
// and `avail` >= 1.
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t avail);

// `text` with each byte that is not part of a well-formed sequence replaced
// by U+FFFD, as a lenient reader takes it. Well-formed text comes back as is.
std::string repair_utf8(std::string_view text);

}  // namespace Support
