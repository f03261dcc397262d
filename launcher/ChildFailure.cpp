/*
 * Finds the reason for a child's failure and words it for the console. end_detail leads: from the
 * wait status it decides whether the end deserves a reason, looks for one in the child's recent
 * logs, falls back on its captured error output, and passes what it finds through shown_text so
 * that secrets are masked. The line builders then put path, ending and detail into sentences.
 * FailureStreaks is the one piece that keeps state between calls, counting quick failures per
 * program path.
 */
#include "ChildFailure.h"

#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "Logging_Core/OutsideText.h"

namespace launcher {
namespace fs = std::filesystem;
namespace child_failure {
namespace {

// The level prefixes of the shared logger at error and warning level, as
// they follow a line's time stamp.
constexpr std::string_view kLevelPrefixes[] = {"[ERROR]: ", "[ERROR]", "[WARNING]: ", "[Warning]"};

// The message of one log line when it is written at error or warning level.
bool error_message(std::string_view line, std::string& message) {
  // "2024/05/06 07:08:09[.123456] <prefix><message>": the prefix follows the
  // second blank.
  std::size_t first = line.find(' ');
  // A line with fewer than two blanks has no time stamp of the expected form and is no message,
  // even if it contains a level prefix.
  if (first == std::string_view::npos) return false;
  std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  std::string_view rest = line.substr(second + 1);
  // Order matters: the form with the colon comes before the bare one, or "[ERROR]: disk full"
  // would match "[ERROR]" and yield ": disk full".
  for (std::string_view prefix : kLevelPrefixes) {
    if (rest.substr(0, prefix.size()) == prefix) {
      message = std::string(rest.substr(prefix.size()));
      return true;
    }
  }
  return false;
}

// An empty string counts as blank, and '\r' is included so that an empty line ending in CRLF does
// too.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r") == std::string_view::npos; }

// Reads at most the last kLogTailBytes, so a huge log costs no more than a small one. A file that
// cannot be opened gives "", the same as an empty one.
std::string tail_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // Covers an empty file and a failed tellg, which gives -1.
  if (size <= 0) return {};
  const std::streamoff from = size > static_cast<std::streamoff>(kLogTailBytes)
                                  ? size - static_cast<std::streamoff>(kLogTailBytes)
                                  : 0;
  // For a file of 100000 bytes reading starts at 34464, leaving 65536.
  in.seekg(from);
  std::string text(static_cast<std::size_t>(size - from), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // The file may have shrunk since its size was taken; without this the text would end in zero
  // bytes.
  text.resize(static_cast<std::size_t>(in.gcount()));
  // A line cut by the start of the tail is not a line.
  if (from > 0) {
    // A tail without a newline is one cut line and is dropped whole.
    auto nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  return text;
}

}  // namespace
}  // namespace child_failure

// Goes by the path's name only, so a link under another name has no logs here. The paths are
// relative to the working folder of this process.
std::vector<fs::path> child_log_files(const std::string& path, const std::vector<std::string>& args) {
  bool train = false;
  for (const auto& a : args) train = train || a == "-train";
  const fs::path dir = "data/logs";
  if (path == "lib/Intakor") return {dir / "quorvex_Intakor_log.txt"};
  if (path == "lib/Featrix") return {dir / "quorvex_Featrix.txt"};
  if (path == "lib/Cognira") return {dir / (train ? "quorvex_Engine_train" : "quorvex_Engine_infer")};
  // The analytics program logs under "analytics" until it knows its mode.
  if (path == "lib/Analyra") {
    // The log of the known mode comes first because error_line_from_logs stops at the first file
    // that has something to say.
    return {dir / (train ? "quorvex_analytics_train" : "quorvex_analytics_infer"), dir / "quorvex_analytics"};
  }
  if (path == "lib/Dispatra") return {dir / "quorvex_Dispatra.txt"};
  return {};
}

// Walks forward and lets each match replace the one before. Errors and warnings weigh the same, so
// a warning after an error wins; a match with a blank message does not displace an earlier one.
std::string last_error_line(std::string_view log_text) {
  std::string found;
  std::size_t start = 0;
  while (start < log_text.size()) {
    std::size_t end = log_text.find('\n', start);
    // The last line counts even without a newline at its end.
    std::string_view line = log_text.substr(start, end == std::string_view::npos ? log_text.npos : end - start);
    std::string message;
    if (child_failure::error_message(line, message) && !child_failure::blank(message)) found = std::move(message);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return found;
}

// Searches from the end, so only the trailing part is looked at. For "a\nb\n" the first round sees
// the empty piece after the last newline, the second returns "b". The loop condition keeps `end -
// 1` from wrapping below zero.
std::string last_line(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t nl = text.rfind('\n', end - 1);
    std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(begin, end - begin);
    if (!child_failure::blank(line)) return std::string(line);
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  return {};
}

std::string shown_text(std::string text, const std::vector<std::string>& secrets, std::size_t max_bytes) {
  for (const auto& secret : secrets) {
    // An empty secret is found at every position, and replacing it would fill the text with stars.
    if (secret.empty()) continue;
    // The search resumes behind the four stars just written, so a secret made of stars cannot keep
    // it going forever.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 4)) {
      text.replace(at, secret.size(), "****");
    }
  }
  // Comes after the masking: written-out control characters could change a secret's bytes, and a
  // cut could leave part of one, and neither would match any more.
  std::string shown = Logger::outside_text(text);
  // The limit applies to the written-out text; the dots come on top, so 400 allows 403 bytes.
  if (shown.size() > max_bytes) {
    shown.resize(max_bytes);
    shown += "...";
  }
  return shown;
}

std::string error_line_from_logs(const std::vector<fs::path>& logs, std::chrono::system_clock::time_point since,
                                 fs::path* from) {
  for (const auto& log : logs) {
    std::error_code ec;
    auto written = fs::last_write_time(log, ec);
    // A log that does not exist is passed over and the next one tried.
    if (ec) continue;
    // With `since` at 10.7 s, a file stamped 10.0 still counts (11.0 is not earlier), one stamped
    // 9.5 does not.
    auto written_at = std::chrono::file_clock::to_sys(written);
    // A second of slack for file systems that keep coarse times.
    if (written_at + std::chrono::seconds(1) < since) continue;
    std::string line = last_error_line(child_failure::tail_of(log));
    if (!line.empty()) {
      // Set only together with a line found; otherwise the caller's value stays.
      if (from != nullptr) *from = log;
      return line;
    }
  }
  return {};
}

EndDetail end_detail(int status, const std::vector<fs::path>& logs, std::chrono::system_clock::time_point since,
                     std::string_view error_output, const std::vector<std::string>& secrets) {
  EndDetail detail;
  // Set before the status is judged, so even an end without a reason names the likeliest log.
  if (!logs.empty()) detail.log = logs.front();
  const bool error_exit = WIFEXITED(status) && WEXITSTATUS(status) != 0;
  bool crashed = false;
  if (WIFSIGNALED(status)) {
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
      crashed = crashed || WTERMSIG(status) == sig;
    }
  }
  // Status 0 and signals such as SIGTERM or SIGKILL leave here with an empty text.
  if (!error_exit && !crashed) return detail;
  // A crash writes no line of its own to the log: its last one, written
  // before, would name something else.
  if (error_exit) {
    fs::path from;
    const std::string line = error_line_from_logs(logs, since, &from);
    if (!line.empty()) {
      detail.text = "last error line of its log: " + shown_text(line, secrets);
      // The line may come from a later log than the first, and the console must point to the one
      // that holds it.
      detail.log = from;
      return detail;
    }
  }
  // Reached by a crash, or by an error exit whose logs gave no line. The log named stays the
  // likeliest one, though the text is not from it.
  const std::string line = last_line(error_output);
  if (!line.empty()) detail.text = "last line of its error output: " + shown_text(line, secrets);
  return detail;
}

std::string failure_line(const std::string& path, const std::string& how, const std::string& detail,
                         const fs::path& log) {
  std::string line = "[!] " + path + " ended (" + how + ")";
  if (!detail.empty()) line += "; " + detail;
  if (!log.empty()) line += " (see " + log.string() + ")";
  return line;
}

// The watchdog is named as such in every edition; the sentence about the edition is for other
// programs.
std::string agent_stops_line(const std::string& path, const std::string& how, bool watchdog, int status) {
  std::string line = "[!] The agent stops (status " + std::to_string(status) + "): ";
  if (watchdog) return line + "its watchdog " + path + " ended (" + how + ")";
  return line + path + " ended (" + how + "), and in this edition the end of any program stops it";
}

// The number of starts follows its constant, but "within a minute" is fixed text and must be
// changed along with kFailureAtStart.
std::string cannot_run_line(const std::string& path, const fs::path& log) {
  std::string line = "[!] " + path + " failed within a minute of each of its last " +
                     std::to_string(kFailuresAtStartInARow) +
                     " starts: it cannot run as configured. Fix what ";
  line += log.empty() ? "its error output" : log.string();
  line += " names (config/config.json, the API key or the model files), then start the agent again";
  if (path == "lib/Cognira") {
    line += "; models that do not fit the API key or the channel list are trained anew at that start";
  }
  return line + ".";
}

// A path not seen before starts at 0. Failures after 10, 20, 90 and 5 seconds give 1, 2, 0 and 1;
// a run of exactly 60 seconds already counts as long.
int FailureStreaks::failed(const std::string& path, std::chrono::steady_clock::duration ran) {
  int& streak = streaks_[path];
  streak = ran < kFailureAtStart ? streak + 1 : 0;
  return streak;
}

// Does nothing for a path without a streak; the next quick failure counts as 1 again.
void FailureStreaks::ended_well(const std::string& path) { streaks_.erase(path); }

}  // namespace launcher
