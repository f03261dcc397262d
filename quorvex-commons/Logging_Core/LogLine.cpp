/*
 * Builds log lines and backup stamps from a system clock time turned into local time.
 * format_line() runs append_line_head(), adds the message and closes with end_line(), the same
 * order a caller building a line in place must keep. Each thread caches its last formatted second,
 * so only the fraction is made anew for every line. is_backup_stamp() checks text against the
 * layout backup_stamp() writes.
 */
#include "Logging_Core/LogLine.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace Logger {
namespace log_line {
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
  // Division truncates toward zero, so one microsecond before the epoch gives second 0 and micros
  // -1; the correction makes that second -1 and micros 999999.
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
}  // namespace log_line

void append_line_head(std::string& out, std::chrono::system_clock::time_point when, std::string_view prefix,
                      bool microseconds) {
  // The local time of a second is made once: the lines of a program come
  // many to the second, and the conversion and its formatting were most of
  // a line's cost. The zone's names and offset are part of the key, so a
  // zone set anew (tzset) is seen at the next line.
  struct Stamp {
    long long second = 0;
    const char* zone[2] = {nullptr, nullptr};
    long offset = 0;
    bool made = false;
    char text[48];  // yyyy/mm/dd hh:mm:ss
    int size = 0;
  };
  // One per thread, so it is read and rewritten without a lock.
  thread_local Stamp kept;
  const long long since =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  long long second = since / 1'000'000;
  long long micros = since % 1'000'000;
  if (micros < 0) {  // before 1970: keep the fraction positive
    micros += 1'000'000;
    --second;
  }
  // The zone names are compared by address, not by their text.
  if (!kept.made || kept.second != second || kept.zone[0] != tzname[0] || kept.zone[1] != tzname[1] ||
      kept.offset != timezone) {
    const log_line::LocalTime local = log_line::to_local(when);
    kept.size = std::snprintf(kept.text, sizeof kept.text, "%04d/%02d/%02d %02d:%02d:%02d",
                              local.tm.tm_year + 1900, local.tm.tm_mon + 1, local.tm.tm_mday,
                              local.tm.tm_hour, local.tm.tm_min, local.tm.tm_sec);
    // snprintf returns the length it wanted, which may exceed the array; the clamp keeps the
    // append below inside text.
    if (kept.size < 0 || kept.size >= static_cast<int>(sizeof kept.text)) kept.size = sizeof kept.text - 1;
    kept.second = second;
    kept.zone[0] = tzname[0];
    kept.zone[1] = tzname[1];
    kept.offset = timezone;
    kept.made = true;
  }
  out.append(kept.text, static_cast<size_t>(kept.size));
  if (microseconds) {
    char fraction[7] = {'.', '0', '0', '0', '0', '0', '0'};
    // Filled from the right, so leading zeros stay: micros 1234 becomes ".001234".
    for (int i = 6; i > 0; --i, micros /= 10) fraction[i] = static_cast<char>('0' + micros % 10);
    out.append(fraction, sizeof fraction);
  }
  out.push_back(' ');
  out += prefix;
}

void end_line(std::string& out, std::size_t message_start) {
  // The size test comes first: it keeps back() off an empty string and a newline ending the prefix
  // from counting as the message's.
  if (out.size() <= message_start || out.back() != '\n') out.push_back('\n');
}

std::string format_line(std::chrono::system_clock::time_point when, std::string_view prefix,
                        std::string_view message, bool microseconds) {
  std::string line;
  line.reserve(kLineHeadBytes + prefix.size() + message.size() + 1);
  append_line_head(line, when, prefix, microseconds);
  const size_t message_start = line.size();
  line += message;
  end_line(line, message_start);
  return line;
}

std::string backup_stamp(std::chrono::system_clock::time_point when) {
  const log_line::LocalTime local = log_line::to_local(when);
  char stamp[48];
  // Milliseconds are cut, not rounded: 999999 micros gives 999, so the field stays three digits
  // wide.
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
    // A 'd' in the shape takes any digit and other characters must match exactly. Ranges are not
    // checked, so month 99 passes.
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

}  // namespace Logger
