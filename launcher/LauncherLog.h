#pragma once
// The launcher's own dated log (data/logs/quorvex-main-YYYY-MM-DD.log, one
// file per local day) and the purge of old log files.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>

#include "Support_Core/Clock.h"
#include "Support_Core/FileWrite.h"

namespace launcher {

// "Error" -> "[!] ", "Info" -> "[-] ", "Alert" -> "[*] ", anything else
// (case matters: "info") -> no prefix.
std::string level_prefix(const std::string& level);

// "YYYY/MM/DD HH:MM:SS " + prefix + text + "\n", in local time.
std::string format_log_line(std::chrono::system_clock::time_point when, const std::string& text,
                            const std::string& level);

class LauncherLog {
 public:
  explicit LauncherLog(std::filesystem::path dir = "data/logs",
                       const Support::Clock& clock = Support::system_clock());

  // Appends one line to today's file (the name is worked out at every call,
  // so lines after midnight go to the next day's file). A line that cannot be
  // written is lost, and told through the failure report once per cause.
  void ilog(const std::string& text, const std::string& level);

  // Appends one line to `file` (created 0644 when missing; a line cut short
  // by a full disk is taken back whole, through the shared append). Calls
  // from all tasks are serialised, open to close.
  void appendlog(const std::filesystem::path& file, const std::string& text,
                 const std::string& level);

  // Where a line that could not be written is told (the console): called
  // outside the log's lock with one text per cause (the system's reason),
  // the first time that cause strikes. Null: not told.
  void set_failure_report(std::function<void(const std::string&)> report);

  // Today's file for the instant `when`.
  std::filesystem::path file_for(std::chrono::system_clock::time_point when) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  void append(const std::filesystem::path& file, const std::string& text, const std::string& level);

  std::filesystem::path dir_;
  const Support::Clock& clock_;
  std::mutex append_mutex_;  // guards the appends, report_ and told_
  std::function<void(const std::string&)> report_;
  // The causes told so far (few: the system's reasons for a failed write).
  std::set<std::string> told_;
};

// Most causes of failed log writes remembered (and so told once each).
inline constexpr std::size_t kMaxToldLogCauses = 16;

// The process-wide launcher log (data/logs under the working directory).
LauncherLog& main_log();

// Age limit of the purge: a ".log" file modified more than this before the
// purge's time is removed.
inline constexpr std::chrono::hours kLogMaxAge{48};
inline constexpr std::chrono::hours kPurgePeriod{12};

struct PurgeResult {
  bool listed = false;     // false: the folder could not be listed (error says why)
  bool link_refused = false;  // ... because a link stands at it or at a folder on its way
  std::string error;
  int removed = 0;
};

// One purge pass over `dir` (every folder of it reached through no link) at
// the instant `now`: its regular files named *.log modified more than
// kLogMaxAge before `now` are removed. A link on the way is refused (not
// listed); entries that vanish while the pass runs are skipped; failed
// removals are ignored.
PurgeResult purge_old_logs(const Support::UnderRoot& dir, std::chrono::system_clock::time_point now);

// The purge task: a pass over `dir` every kPurgePeriod (a pause of
// `sleeper`) until `stop`, each logged in `log`. A pass that cannot list
// the folder is logged and tried again at the next period.
void run_log_purge(LauncherLog& log, const Support::UnderRoot& dir, const Support::Clock& clock,
                   Support::Sleeper& sleeper, std::stop_token stop);

}  // namespace launcher
