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

// The events of a reader that builds no tree (nlohmann's SAX interface):
// one call per value, key and bracket, in text order; returning false
// stops the walk.
using JsonEvents = nlohmann::json_sax<nlohmann::json>;

// Walks `text` as events for `events`, with the bounds and the errors of
// check_json: a bracket past `max_depth` stops the walk before it reaches
// `events`. Plain text (printable ASCII strings without escapes, numbers
// their type holds) is checked first and then walked by a lexer of this
// reader's own; anything else by nlohmann's parser; the events are the
// same either way. The events may come before the whole text is checked,
// so a handler must not act on them before this returns success: malformed
// text may follow them. When `events` stops the walk the error says so,
// and the handler keeps its own reason. Never throws.
Status read_json_events(std::string_view text, JsonEvents& events, std::size_t max_depth = kMaxJsonDepth);

// Parses `text` once check_json has passed it. Never throws.
Result<nlohmann::json> read_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace Support
