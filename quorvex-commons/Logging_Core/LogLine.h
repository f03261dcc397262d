#pragma once
// The layout of one log line and of the time stamp in backup file names,
// both in local time.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace Logger {

// Bytes of the stamp with microseconds and its blank, for sizing a line.
inline constexpr std::size_t kLineHeadBytes = 27;

// "2024/05/06 07:08:09.123456 " (microseconds only when `microseconds`),
// then `prefix`, then `message`, then a newline unless `message` already
// ends in one.
std::string format_line(std::chrono::system_clock::time_point when, std::string_view prefix,
                        std::string_view message, bool microseconds);

// The same line built in place: append_line_head appends the stamp, the
// blank and `prefix` to `out`; the message is appended after it, then
// end_line(out, message_start) adds the newline unless the message (the
// bytes from `message_start` on) is not empty and ends in one.
void append_line_head(std::string& out, std::chrono::system_clock::time_point when, std::string_view prefix,
                      bool microseconds);
void end_line(std::string& out, std::size_t message_start);

// "2024-05-06T07-08-09.123": the stamp a rotated-out log file carries.
std::string backup_stamp(std::chrono::system_clock::time_point when);

// True when `text` has exactly the shape of backup_stamp's result.
bool is_backup_stamp(std::string_view text);

}  // namespace Logger
