#include "AlertLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <vector>

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "Support_Core/FileWrite.h"
#include "Support_Core/FolderNames.h"

namespace Dispatra {

namespace fs = std::filesystem;

AlertLog::AlertLog(std::string root, Support::Clock& clock, std::ostream* console,
                   std::function<void(const std::string&)> warn)
    : root_(std::move(root)),
      clock_(clock),
      console_(console != nullptr ? console : &std::cout),
      warn_(std::move(warn)) {}

std::string AlertLog::dated_file(const std::string& logname, Support::Clock::time_point now) {
  const std::tm tm = Support::local_time(now);
  char date[32];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return "data/logs/quorvex-" + logname + "-" + date + ".log";
}

std::string AlertLog::age_text(std::chrono::nanoseconds age) {
  using namespace std::chrono;
  const auto h = duration_cast<hours>(age);
  const auto m = duration_cast<minutes>(age - h);
  const auto ns = (age - h - m).count();
  std::string s = std::to_string(ns / 1'000'000'000);
  if (const auto frac = ns % 1'000'000'000; frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(frac));
    std::string f = digits;
    while (f.back() == '0') f.pop_back();
    s += f;
  }
  if (h.count() > 0) return std::to_string(h.count()) + "h" + std::to_string(m.count()) + "m" + s + "s";
  if (m.count() > 0) return std::to_string(m.count()) + "m" + s + "s";
  return s + "s";
}

void AlertLog::print(const std::string& line) {
  std::lock_guard lock(console_mutex_);
  *console_ << line << '\n';
  console_->flush();
}

Support::Status AlertLog::append_line(const std::string& filename, std::string_view text, std::string_view shown,
                                      Support::Clock::time_point now) {
  const Support::UnderRoot file{root_, filename};
  const std::string path = file.full();
  const std::tm tm = Support::local_time(now);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const std::string line = stamp + Logger::outside_text(text) + "\n";

  // Never through a link: a link planted at the log's name, or at a
  // folder between the root and it, is refused.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT;
  auto opened = Support::open_no_link(file, kFlags, 0644);
  if (!opened && !Support::is_link_refusal(opened.error())) {
    // The folder may be missing (a fresh agent root, a cleaned-up one):
    // make it and try once more. Whether it is there is not asked first:
    // another task may make it between this open and that question.
    // A folder that cannot be made shows in the second open's error,
    // which names the file.
    (void)Support::make_folders(file.parent());
    opened = Support::open_no_link(file, kFlags, 0644);
  }
  if (!opened) return opened.error();
  const int fd = opened.value();
  // One write for the whole line: O_APPEND places it at the end at once,
  // so concurrent appends never interleave. (Support::append_whole would
  // cut a failed write back to the length it saw at open, taking the
  // lines of other appenders with it.)
  const ssize_t n = ::write(fd, line.data(), line.size());
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    return Support::Error::failure("cannot write " + path + ": " +
                                   (n < 0 ? std::string(std::strerror(err)) : std::string("short write")));
  }
  print("Logged: " + Logger::outside_text(shown));
  return {};
}

void AlertLog::fault(const Support::Status& st) {
  if (st) {
    if (faults_.succeeded()) warn("Alert log lines are written again");
    return;
  }
  if (faults_.failed(st.error().text)) {
    warn("Alert log line not written (" + Logger::outside_text(st.error().text) +
         "); the alerts go on, further lines may be lost until it can be written");
  }
}

void AlertLog::warn(const std::string& line) {
  if (warn_) {
    warn_(line);
  } else {
    Logger::WarningLogger.Print(line);
  }
}

Support::Status AlertLog::appendlog(const std::string& filename, const std::string& text) {
  return append_line(filename, text, text, clock_.now());
}

void AlertLog::ilog(const std::string& logname, const std::string& msg) {
  // One "now" for the file's date and the line's stamp, so that a line
  // written at midnight lands in the file of its own date.
  const auto now = clock_.now();
  fault(append_line(dated_file(logname, now), msg, msg, now));
  del_old(logname);
}

void AlertLog::logging_To_Disk(const std::string& text) {
  fault(append_line(kAlertLogFile, "QVXAlert: " + text, text, clock_.now()));
}

void AlertLog::del_old(const std::string& logname) {
  // Listed, looked at and removed through one descriptor of data/logs
  // reached through no link, so a link planted there or at data/ is
  // refused rather than cleaned up in.
  const Support::UnderRoot folder{root_, "data/logs"};
  const std::string shown = folder.full();
  auto opened = Support::open_folder(folder);
  std::vector<std::string> names;
  std::string why;
  if (!opened) {
    why = Support::is_link_refusal(opened.error()) ? opened.error().text : "cannot list " + shown + ": " + [&] {
      const std::string& text = opened.error().text;
      const auto colon = text.rfind(": ");
      return colon == std::string::npos ? text : text.substr(colon + 2);
    }();
  } else if (auto listed = Support::list_names(opened.value(), shown); !listed) {
    why = listed.error().text;
    ::close(opened.value());
  } else {
    names = std::move(listed.value());
  }
  if (!why.empty()) {
    if (cleanup_faults_.failed(why)) warn("Old alert logs not cleaned up: " + Logger::outside_text(why));
    return;
  }
  const int dir = opened.value();
  (void)cleanup_faults_.succeeded();
  std::sort(names.begin(), names.end());
  const auto now = clock_.now();
  for (const std::string& name : names) {
    if (name.find(logname) == std::string::npos) continue;
    const std::string path = shown + "/" + name;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Another task's clean-up removed it since the listing.
      if (errno != ENOENT) {
        warn("Old alert log " + Logger::outside_text(path) + " not looked at: " + std::strerror(errno));
      }
      continue;
    }
    const auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    const auto age = now - modified;
    if (age <= kAlertLogKeep) continue;
    print("Deleting " + Logger::outside_text(name) + " which is " +
          age_text(std::chrono::duration_cast<std::chrono::nanoseconds>(age)) + " old");
    // A file that is already gone (another task removed it) is no error.
    const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
    if (::unlinkat(dir, name.c_str(), flags) != 0 && errno != ENOENT) {
      warn("Old alert log " + Logger::outside_text(path) + " not removed: " + std::strerror(errno));
    }
  }
  ::close(dir);
}

}  // namespace Dispatra
