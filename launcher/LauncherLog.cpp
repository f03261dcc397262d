#include "LauncherLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "Logging_Core/OutsideText.h"
#include "Support_Core/FileWrite.h"
#include "Support_Core/FolderNames.h"

namespace launcher {
namespace {

std::tm local_tm(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// The attribute has the compiler check each format at the callers, so the
// pass-through below needs no check of its own.
__attribute__((format(strftime, 2, 0))) std::string strftime_text(const std::tm& tm,
                                                                  const char* format) {
  char buf[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
#pragma GCC diagnostic pop
  return std::string(buf, n);
}

}  // namespace

std::string level_prefix(const std::string& level) {
  if (level == "Error") return "[!] ";
  if (level == "Info") return "[-] ";
  if (level == "Alert") return "[*] ";
  return "";
}

std::string format_log_line(std::chrono::system_clock::time_point when, const std::string& text,
                            const std::string& level) {
  std::string line = strftime_text(local_tm(when), "%Y/%m/%d %H:%M:%S ");
  line += level_prefix(level);
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

LauncherLog::LauncherLog(std::filesystem::path dir, const Support::Clock& clock)
    : dir_(std::move(dir)), clock_(clock) {}

std::filesystem::path LauncherLog::file_for(std::chrono::system_clock::time_point when) const {
  return dir_ / ("quorvex-main-" + strftime_text(local_tm(when), "%Y-%m-%d") + ".log");
}

void LauncherLog::ilog(const std::string& text, const std::string& level) {
  append(file_for(clock_.now()), text, level);
}

void LauncherLog::appendlog(const std::filesystem::path& file, const std::string& text,
                            const std::string& level) {
  append(file, text, level);
}

void LauncherLog::set_failure_report(std::function<void(const std::string&)> report) {
  std::lock_guard lock(append_mutex_);
  report_ = std::move(report);
}

void LauncherLog::append(const std::filesystem::path& file, const std::string& text, const std::string& level) {
  auto now = clock_.now();
  std::function<void(const std::string&)> report;
  std::string error;
  {
    std::lock_guard lock(append_mutex_);
    auto st = Support::append_whole(Support::in_working_root(file.string()), format_log_line(now, text, level), 0644);
    if (st) return;
    error = st.error().text;
    // The reason without the file's name, which changes every day.
    auto colon = error.rfind(": ");
    std::string cause = colon == std::string::npos ? error : error.substr(colon + 2);
    if (!report_ || told_.count(cause) != 0 || told_.size() >= kMaxToldLogCauses) return;
    told_.insert(cause);
    report = report_;
  }
  // Outside the lock: the report may itself log.
  report("[!] The launcher's log lines are lost: " + error);
}

LauncherLog& main_log() {
  static LauncherLog log;
  return log;
}

PurgeResult purge_old_logs(const Support::UnderRoot& dir, std::chrono::system_clock::time_point now) {
  PurgeResult result;
  // Listed, looked at and removed through one descriptor of the folder
  // reached through no link: a link planted at data/logs or data/ is
  // refused, never purged in (its target's logs are none of the agent's).
  auto opened = Support::open_folder(dir);
  if (!opened) {
    result.error = opened.error().text;
    result.link_refused = Support::is_link_refusal(opened.error());
    return result;
  }
  const int folder = opened.value();
  auto listed = Support::list_names(folder, dir.full());
  if (!listed) {
    ::close(folder);
    result.error = listed.error().text;
    return result;
  }
  result.listed = true;
  const auto limit = now - kLogMaxAge;
  for (const std::string& name : listed.value()) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || name.substr(dot) != ".log") continue;
    // Other programs delete files here at their start: an entry may be gone
    // by now, which is simply nothing to purge. Only a regular file is a
    // log: a link, a folder or a FIFO of that name is left alone.
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime < limit && ::unlinkat(folder, name.c_str(), 0) == 0) ++result.removed;
  }
  ::close(folder);
  return result;
}

void run_log_purge(LauncherLog& log, const Support::UnderRoot& dir, const Support::Clock& clock,
                   Support::Sleeper& sleeper, std::stop_token stop) {
  while (!stop.stop_requested()) {
    PurgeResult r = purge_old_logs(dir, clock.now());
    if (r.listed) {
      log.ilog("Old log files deleted", "Info");
    } else if (r.link_refused) {
      log.ilog("Old log files not deleted: " + Logger::outside_text(r.error), "Error");
    } else {
      // The cause alone: the error names the folder already said.
      const auto colon = r.error.rfind(": ");
      const std::string cause = colon == std::string::npos ? r.error : r.error.substr(colon + 2);
      log.ilog("Old log files not deleted, " + Logger::outside_text(dir.full()) +
                   " cannot be listed: " + Logger::outside_text(cause),
               "Error");
    }
    if (!sleeper.sleep_for(kPurgePeriod, stop)) return;
  }
}

}  // namespace launcher
