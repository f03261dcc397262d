#pragma once
// Text that came from outside the program (payloads, topic and key names,
// file contents, peer error messages) as it may stand inside a log line.

#include <string>
#include <string_view>

namespace Logger {

// `text` with every control character written out, so that no outside text
// can end a log line early or forge one of its own: CR, LF and TAB as "\r",
// "\n" and "\t", every other byte below 0x20 and DEL as "\xHH" (two upper-case
// hex digits). Every other byte, UTF-8 sequences included, is kept as it is.
std::string outside_text(std::string_view text);

}  // namespace Logger
