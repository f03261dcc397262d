#pragma once
// The program's log: six process-wide, levelled loggers over one
// size-rotating file data/logs/quorvex_<name> (see RotatingWriter.h for the
// rotation, the gzip backups and the backup count).
//
//   logger          destinations                 prefix
//   InfoLogger      file, then standard output   "[INFO]: "
//   WarningLogger   file, then standard output   "[WARNING]: "
//   ErrorLogger     file, then standard output   "[ERROR]: "
//   InfoLogOnly     file only                    "[INFO]"
//   WarningLogOnly  file only                    "[Warning]"
//   ErrorLogOnly    file only                    "[ERROR]"
//
// A line is the local time stamp "2024/05/06 07:08:09.123456" (without the
// point and microseconds while Ifmilli is false), a blank, the prefix, the
// message and a newline (added when the message has none). Every call writes
// one whole line under the file's lock, to the file first; a line the file
// did not take is not shown on standard output either.
//
// File lines are buffered (RotatingWriter.h): they reach the file within
// kFlushEvery (100 ms), at once for the two error loggers (with every line
// before them), at exit through Support::exit_now / exit_with_message and at
// normal exit. On SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT, and on SIGTERM
// and SIGINT while their disposition is the default one, a handler appends
// the buffered lines to the file (async-signal-safe system calls only) and
// then lets the signal take its earlier course; each Intialization puts that
// handler back in front of a disposition changed since the one before (set to
// the default, or taken by another handler). The console copy of a line
// is written to stdout's buffer at once, in order with everything else the
// program writes there, and flushed together with the file.
//
// The loggers may be used from any thread at any time. Before the first
// Intialization the console loggers write to standard output only and the
// file-only loggers write nowhere.

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "Logging_Core/TextForm.h"
#include "Support_Core/Result.h"

namespace Logger {

// Time stamps carry microseconds while true (default). Read at every line;
// a program that wants stamps without microseconds sets it false before
// Intialization.
extern std::atomic<bool> Ifmilli;
// Info goes to InfoLogger (file and console) while true (default), to
// InfoLogOnly (file only) when false.
extern std::atomic<bool> IfPrint;

class LineLogger {
 public:
  // `at_once`: every line reaches the file before the call returns.
  constexpr LineLogger(std::string_view prefix, bool to_console, bool at_once = false)
      : prefix_(prefix), to_console_(to_console), at_once_(at_once) {}

  // The operands in their default text form (TextForm.h), one blank
  // between neighbours, like a print-line call: Println("took", 2.5, "s")
  // gives "took 2.5 s"; Println("dir: ", p) gives "dir:  <p>".
  template <class... Args>
  void Println(const Args&... args) const {
    // Built in place after the stamp: no copy of the message.
    std::string line = start_line((operand_size_hint(args) + ... + sizeof...(Args)));
    const std::size_t message_start = line.size();
    append_operands(line, args...);
    finish_line(line, message_start);
  }
  // printf-style message.
  [[gnu::format(printf, 2, 3)]] void Printf(const char* format, ...) const;
  // `message` as it stands.
  void Print(std::string_view message) const;

  std::string_view prefix() const { return prefix_; }
  bool to_console() const { return to_console_; }

 private:
  // The line's stamp and prefix, with room for `message_bytes` more.
  std::string start_line(std::size_t message_bytes) const;
  // Ends the line (see LogLine.h end_line) and writes it.
  void finish_line(std::string& line, std::size_t message_start) const;

  std::string_view prefix_;
  bool to_console_;
  bool at_once_;
};

inline constexpr LineLogger InfoLogger{"[INFO]: ", true};
inline constexpr LineLogger WarningLogger{"[WARNING]: ", true};
inline constexpr LineLogger ErrorLogger{"[ERROR]: ", true, true};
inline constexpr LineLogger InfoLogOnly{"[INFO]", false};
inline constexpr LineLogger WarningLogOnly{"[Warning]", false};
inline constexpr LineLogger ErrorLogOnly{"[ERROR]", false, true};

// Sets the loggers up on data/logs/quorvex_<name> (relative to the working
// directory), rotating at `singleMaxFileSizeMB` MB of 1,048,576 bytes and
// keeping `numberOfBackups` compressed backups. In order: removes this
// program's earlier log files (CleanUp; a failure is reported on standard
// output as "Failed to clean up previous session files: <error>" and start-up
// goes on), probes the file (falling back to creating ..//data and
// ..//data/logs), switches the six loggers to the new file, and writes
// "Logging directory:  <path>" through InfoLogOnly, straight to the file, so
// the file shows at once that the log works. May be called again:
// the loggers move to the new file and the earlier one is closed (once no
// call still uses it). Always returns true.
bool Intialization(const std::string& name, int singleMaxFileSizeMB, int numberOfBackups);

// Removes from `directory` every entry whose name contains the stem of
// `fullfilename` (the name up to its first "."): the program's current log,
// its backups, and, by design, other names containing it ("quorvex_analytics"
// also covers quorvex_analytics_train and its backups). Other programs' files
// and backups stay. When `directory` cannot be listed, ..//data and
// ..//data/logs are created and the listing retried; if it still fails,
// nothing is removed and no error is returned. Stops at the first removal
// that fails and returns its error. An empty stem removes nothing.
Support::Status CleanUp(const std::string& directory, const std::string& fullfilename);

// One print-line style line through InfoLogger, or InfoLogOnly when IfPrint
// is false.
template <class... Args>
void Info(const Args&... args) {
  (IfPrint.load() ? InfoLogger : InfoLogOnly).Println(args...);
}

// Writes the buffered lines to the file, then waits (bounded) until every
// rotated-out file has been compressed. Runs before any exit through
// Support::exit_now / exit_with_message and at normal exit.
void Flush();

// Closes the log file after writing the buffered lines and finishing
// pending compression; the loggers then
// behave as before Intialization. For orderly shutdown and tests.
void Close();

}  // namespace Logger
