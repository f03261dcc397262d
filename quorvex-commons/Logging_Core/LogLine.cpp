#include "Logging_Core/LogLine.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace Logger {
namespace {

struct LocalTime {
  std::tm tm{};
  long long micros = 0;  // 0..999999 within the second
};

LocalTime to_local(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since = duration_cast<microseconds>(when.time_since_epoch()).count();
  long long seconds = since / 1'000'000;
  long long micros = since % 1'000'000;
  if (micros < 0) {  // before 1970: keep the fraction positive
    micros += 1'000'000;
    --seconds;
  }
  LocalTime out;
  const std::time_t t = static_cast<std::time_t>(seconds);
  localtime_r(&t, &out.tm);
  out.micros = micros;
  return out;
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point when, std::string_view prefix,
                        std::string_view message, bool microseconds) {
  const LocalTime local = to_local(when);
  char stamp[48];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d",
                        local.tm.tm_year + 1900, local.tm.tm_mon + 1, local.tm.tm_mday,
                        local.tm.tm_hour, local.tm.tm_min, local.tm.tm_sec);
  if (microseconds) {
    n += std::snprintf(stamp + n, sizeof stamp - static_cast<size_t>(n), ".%06lld", local.micros);
  }
  std::string line;
  line.reserve(static_cast<size_t>(n) + 1 + prefix.size() + message.size() + 1);
  line.append(stamp, static_cast<size_t>(n));
  line.push_back(' ');
  line += prefix;
  line += message;
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

std::string backup_stamp(std::chrono::system_clock::time_point when) {
  const LocalTime local = to_local(when);
  char stamp[48];
  const int n = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d.%03lld",
                              local.tm.tm_year + 1900, local.tm.tm_mon + 1, local.tm.tm_mday,
                              local.tm.tm_hour, local.tm.tm_min, local.tm.tm_sec,
                              local.micros / 1000);
  return std::string(stamp, static_cast<size_t>(n));
}

bool is_backup_stamp(std::string_view text) {
  constexpr std::string_view shape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

}  // namespace Logger
