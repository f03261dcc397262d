#include "DatedLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "Support_Core/FileWrite.h"

namespace Analyra {

namespace dated_log {
namespace {

// format(buf, size, tm) is strftime with its format written out, so that
// the compiler checks it.
template <class Format>
std::string local_text(Support::Clock::time_point now, Format format) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::size_t n = format(buf, sizeof buf, tm);
  return std::string(buf, n);
}

}  // namespace
}  // namespace dated_log

std::string log_prefix(const std::string& code) {
  if (code == "Error") return "[!] ";
  if (code == "Info") return "[-] ";
  if (code == "Alert") return "[*] ";
  return "";
}

void appendlog(const std::string& file, const std::string& text, const std::string& code,
               Support::Clock& clock) {
  // Never through a link, nor into a FIFO or other special file planted at
  // the name (whose open would wait for a reader for good).
  auto opened = Support::open_no_link(Support::in_working_root(file), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!opened) return;
  const int fd = opened.value();
  std::string line = dated_log::local_text(clock.now(), [](char* buf, std::size_t size, const std::tm& tm) {
                       return std::strftime(buf, size, "%Y/%m/%d %H:%M:%S ", &tm);
                     }) + log_prefix(code) + text;
  if (line.empty() || line.back() != '\n') line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::string dated_log_path(Support::Clock::time_point now, const std::string& root) {
  return root + "data/logs/analytics-" + dated_log::local_text(now, [](char* buf, std::size_t size, const std::tm& tm) {
           return std::strftime(buf, size, "%Y-%m-%d", &tm);
         }) + ".log";
}

void Ilog(const std::string& text, const std::string& code, Support::Clock& clock, const std::string& root) {
  appendlog(dated_log_path(clock.now(), root), text, code, clock);
}

}  // namespace Analyra
