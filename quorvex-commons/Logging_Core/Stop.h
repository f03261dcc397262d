#pragma once
// Ending a program on a fault it cannot go on from: the one error line in
// its log and on standard error, then the uniform exit.

#include <string_view>

namespace Logger {

// Logs `text` through ErrorLogger and ends the process with `status`
// (Support::exit_with_message). `text` may carry outside parts (channel
// names, error texts of a server or the file system): its control
// characters are written out first, so no line can be forged.
[[noreturn]] void stop_program(int status, std::string_view text);

}  // namespace Logger
