#pragma once
// Standard base64 (the alphabet A-Z a-z 0-9 + /, padded to a multiple of
// four with "="), written by hand: OpenSSL's block decoder pads its output
// and checks little.

#include <string>
#include <string_view>
#include <vector>

#include "Support_Core/Result.h"

namespace Support {

// The padded text of `bytes`.
std::string encode_base64(std::string_view bytes);

// The bytes of `text`. "\r" and "\n" are skipped anywhere; every other byte
// outside the alphabet is an error, and so are "=" inside the text, a text
// that ends inside a group of four and padding bits that are not zero. The
// error names the offset, never the text.
Result<std::vector<unsigned char>> decode_base64(std::string_view text);

}  // namespace Support
