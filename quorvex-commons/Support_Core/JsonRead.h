#pragma once
// The one way outside JSON (bus messages, stored files, HTTP replies) is
// read: the text is checked for its nesting depth before anything builds or
// walks a tree from it, so that a hostile message of deeply nested brackets
// can never exhaust a stack in a recursive copy, dump or decoder.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Support_Core/Result.h"

namespace Support {

// Nesting deeper than this is refused as malformed input: no message or
// file of the agent comes near it.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Checks that `text` is one well-formed JSON value (nothing after it but
// blanks) nested at most `max_depth` levels deep. The error says what is
// wrong and at which byte, never quoting the text (which may hold secrets).
Status check_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// Parses `text` once check_json has passed it. Never throws.
Result<nlohmann::json> read_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace Support
