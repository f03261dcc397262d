#pragma once
// The two plain logs of the security use case under data/logs/:
// - the dated alert log quorvex-<log name>-YYYY-MM-DD.log (local date),
//   one file a day, written by ilog, after which files of that log name
//   older than seven days are removed;
// - the alert log QVXAlerts.log, written by logging_To_Disk.
// A line is the local time "YYYY/MM/DD HH:MM:SS", a blank, the text and a
// line end. Every append opens the file, writes the line with one write
// and closes it again, so lines of concurrent appends, from any task or
// process, land whole. No file is written through a link: a link planted
// at a log's name, at data/logs or at data/ is refused (the root itself is
// reached as given).
//
// A line that cannot be written (a read-only or full data/logs, a link) is
// lost with a warning, one per cause until a line is written again; the
// caller goes on either way.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>

#include "Support_Core/FileFaults.h"
#include "Support_Core/Clock.h"
#include "Support_Core/Result.h"

namespace Dispatra {

inline constexpr const char* kAlertLogName = "QVXAlerts";
inline constexpr const char* kAlertLogFile = "data/logs/QVXAlerts.log";
// Files of a log name this much older than now go at the next ilog.
inline constexpr std::chrono::hours kAlertLogKeep{168};

class AlertLog {
 public:
  // Files live under `root` ("" for the working directory, else a folder
  // ending in "/"); `clock` gives the local time of lines and names and
  // the "now" of file ages; the console lines go to `console`; warnings
  // to `warn` (default: the warning logger).
  explicit AlertLog(std::string root = "", Support::Clock& clock = Support::system_clock(),
                    std::ostream* console = nullptr, std::function<void(const std::string&)> warn = {});

  // Appends `msg` to today's dated file of `logname`, then del_old. A line
  // that cannot be written is warned about as above.
  void ilog(const std::string& logname, const std::string& msg);

  // Appends "QVXAlert: " + `text` to the alert log, as ilog does.
  void logging_To_Disk(const std::string& text);

  // Appends one line with `text` (its control characters written out, so
  // it stays one line) to `filename` (under the root), created with mode
  // 0644, data/logs/ too when missing. Once written, prints "Logged: " +
  // the text on the console. The error: the
  // file cannot be opened, created or written, or is a link.
  Support::Status appendlog(const std::string& filename, const std::string& text);

  // Removes every entry of data/logs/ whose name holds `logname` and that
  // was last modified more than kAlertLogKeep ago, printing "Deleting <name>
  // which is <age> old" for each. An entry that is already gone is passed
  // over; any other failure is logged as a warning and the clean-up goes on.
  void del_old(const std::string& logname);

  // "data/logs/quorvex-<logname>-YYYY-MM-DD.log" for the local date of `now`.
  static std::string dated_file(const std::string& logname, Support::Clock::time_point now);

  // An age as hours, minutes and seconds with unit letters ("170h2m5.5s";
  // "2m0s"; "5.25s"), the seconds' fraction without trailing zeros. For
  // ages of one second or more.
  static std::string age_text(std::chrono::nanoseconds age);

 private:
  Support::Status append_line(const std::string& filename, std::string_view text, std::string_view shown,
                              Support::Clock::time_point now);
  // The warning of a failed append (once per cause) or the line that
  // appends work again.
  void fault(const Support::Status& st);
  void warn(const std::string& line);
  void print(const std::string& line);

  std::string root_;
  Support::Clock& clock_;
  std::ostream* console_;
  std::mutex console_mutex_;  // guards the writes to console_
  std::function<void(const std::string&)> warn_;
  Support::FileFaults faults_;          // the appends
  Support::FileFaults cleanup_faults_;  // the listing of data/logs/
};

}  // namespace Dispatra
