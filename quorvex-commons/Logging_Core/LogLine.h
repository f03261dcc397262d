#pragma once
// The layout of one log line and of the time stamp in backup file names,
// both in local time.

#include <chrono>
#include <string>
#include <string_view>

namespace Logger {

// "2024/05/06 07:08:09.123456 " (microseconds only when `microseconds`),
// then `prefix`, then `message`, then a newline unless `message` already
// ends in one.
std::string format_line(std::chrono::system_clock::time_point when, std::string_view prefix,
                        std::string_view message, bool microseconds);

// "2024-05-06T07-08-09.123": the stamp a rotated-out log file carries.
std::string backup_stamp(std::chrono::system_clock::time_point when);

// True when `text` has exactly the shape of backup_stamp's result.
bool is_backup_stamp(std::string_view text);

}  // namespace Logger
