#pragma once
// What the console says when a child of the table fails: its path, how it
// ended and the last error line of its own log (or of its error output),
// with the API key masked; and the child that fails again within a minute
// of each of its starts, named with what to do.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// A failure this soon after the child's start counts as a failure at start.
inline constexpr std::chrono::seconds kFailureAtStart{60};
// So many failures at start in a row name the child as one that cannot run.
inline constexpr int kFailuresAtStartInARow = 3;
// At most this much of the end of a child's log is read for its last error line.
inline constexpr std::size_t kLogTailBytes = 64 * 1024;
// At most this much of that line is shown.
inline constexpr std::size_t kShownLineBytes = 400;

// The log files a program of this system writes ("data/logs/quorvex_<name>"),
// the likeliest first; none for the outside programs. `args` are the
// child's arguments (the learning engine and the analytics log under
// another name when they train).
std::vector<std::filesystem::path> child_log_files(const std::string& path,
                                                   const std::vector<std::string>& args);

// The message of the last line of `log_text` written at error or warning
// level (the time stamp and the level prefix removed); "" when there is none.
std::string last_error_line(std::string_view log_text);

// The last line of `text` that holds more than blanks; "" when none.
std::string last_line(std::string_view text);

// `text` with every occurrence of each non-empty secret replaced by "****",
// control characters written out, cut to `max_bytes` (then "..." follows).
std::string shown_text(std::string text, const std::vector<std::string>& secrets,
                       std::size_t max_bytes = kShownLineBytes);

// The line of the child's own log that explains its end, from the first of
// `logs` written since `since` (a log left from an earlier run is not
// read); "" when none says anything. `from` gets the log it came from.
std::string error_line_from_logs(const std::vector<std::filesystem::path>& logs,
                                 std::chrono::system_clock::time_point since,
                                 std::filesystem::path* from = nullptr);

// What the line of a child's end says besides how it ended.
struct EndDetail {
  // "last error line of its log: <line>" or "last line of its error output:
  // <line>" (secrets masked, controls written out); "" when the end says
  // nothing of its own.
  std::string text;
  // The log the line names: the one the error line came from, else the
  // likeliest of the child's logs ("" for an outside program).
  std::filesystem::path log;
};

// The detail of a child's end with wait status `status`. Only an error end
// carries a line: an exit status other than 0 the last error line of the
// first of `logs` written since `since`, or else the last line of
// `error_output`; a crash (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTRAP,
// SIGSYS) the last line of `error_output`. Status 0 and the signals that
// stop or kill a program from outside carry none: whatever its log said
// last is no reason for that end.
EndDetail end_detail(int status, const std::vector<std::filesystem::path>& logs,
                     std::chrono::system_clock::time_point since, std::string_view error_output,
                     const std::vector<std::string>& secrets);

// "[!] <path> ended (<how>); <detail> (see <log>)", the parts that are
// known.
std::string failure_line(const std::string& path, const std::string& how, const std::string& detail,
                         const std::filesystem::path& log);

// "[!] The agent stops (status <status>): ..." with the end that stops it:
// its watchdog's (`watchdog`), or any program's in an edition where that
// stops the agent.
std::string agent_stops_line(const std::string& path, const std::string& how, bool watchdog, int status);

// "[!] <path> failed within a minute of each of its last 3 starts ..." with
// what to do.
std::string cannot_run_line(const std::string& path, const std::filesystem::path& log);

// The failures at start in a row, per program path.
class FailureStreaks {
 public:
  // A child of `path` that ran for `ran` ended with a failure: the number of
  // its starts in a row that each ended so within kFailureAtStart (0 after
  // a longer run).
  int failed(const std::string& path, std::chrono::steady_clock::duration ran);
  // A child of `path` ended well: its streak is over.
  void ended_well(const std::string& path);

 private:
  std::map<std::string, int> streaks_;
};

}  // namespace launcher
