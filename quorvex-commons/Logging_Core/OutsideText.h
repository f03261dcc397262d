#pragma once
// Text that came from outside the program (payloads, topic and key names,
// file contents, peer error messages) as it may stand inside a log line.

#include <cstddef>
#include <string>
#include <string_view>

namespace Logger {

// `text` with every control character written out, so that no outside text
// can end a log line early, forge one of its own or turn the rest of a line
// round on the screen: CR, LF and TAB as "\r", "\n" and "\t", every other
// byte below 0x20 and DEL as "\xHH" (two upper-case hex digits), and the
// direction controls (see direction_control_at) as "\uHHHH" (four upper-case
// hex digits, e.g. "\u202E", "\u061C"). Every other byte, other UTF-8 sequences
// included, is kept as it is.
std::string outside_text(std::string_view text);

// The length in bytes of the UTF-8 direction control that starts at
// `text[at]`, or 0 when none does: the marks U+061C, U+200E and U+200F,
// the embeddings and overrides U+202A to U+202E and the isolates U+2066 to
// U+2069. Text holding one can show its characters in another order than
// they stand in (a name that reads as another name).
std::size_t direction_control_at(std::string_view text, std::size_t at);

// Whether `text` holds a byte below 0x20, DEL or a direction control.
bool has_control_characters(std::string_view text);

}  // namespace Logger
