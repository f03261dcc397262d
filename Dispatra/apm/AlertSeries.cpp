/*
 * Turns the alert-id state into JSON text and back, and decides what state a start begins from. On
 * loading, bytes are read up to a cap, parsed, and checked mark by mark; one failed check discards
 * everything read and puts a time-based floor in its place, with the reason beside it. Saving runs
 * the other way, from state to text to a whole-file replacement. The functions share no state, so
 * the caller holds the SeriesState between a load and later saves.
 */
#include "AlertSeries.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "AlertIds.h"
#include "Support_Core/FileWrite.h"
#include "Support_Core/JsonRead.h"
#include "Support_Core/JsonWriter.h"
#include "Support_Core/NumberText.h"

namespace Dispatra {

namespace {

bool valid_key(const std::string& key) {
  if (key.empty() || key.size() > 64) return false;
  for (char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-'))
      return false;
  }
  return true;
}

// An English month name, a day of one or two digits, a year of four.
bool valid_day(const std::string& day) {
  static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
  // No month name begins another, so the first match settles the answer. For "December142026" the
  // rest is "142026": the last four digits are the year and "14" is the day.
  for (const char* m : kMonths) {
    const std::size_t n = std::strlen(m);
    if (day.compare(0, n, m) != 0) continue;
    const std::string rest = day.substr(n);
    if (rest.size() != 5 && rest.size() != 6) return false;
    // Checking for digits first keeps a sign or space from reaching the number parser.
    for (char c : rest) {
      if (c < '0' || c > '9') return false;
    }
    const auto d = Support::parse_i64(rest.substr(0, rest.size() - 4));
    return rest[0] != '0' && d && d.value() >= 1 && d.value() <= 31;
  }
  return false;
}

Support::Result<SeriesMark> read_mark(const nlohmann::json& j, const std::string& what) {
  // Exactly two members, both of them named here, leaves no room for an extra field.
  if (!j.is_object() || j.size() != 2 || !j.contains("day") || !j.contains("counter"))
    return Support::Error::failure(what + " is not {\"counter\", \"day\"}");
  const auto& day = j["day"];
  const auto& counter = j["counter"];
  if (!day.is_string() || !valid_day(day.get<std::string>()))
    return Support::Error::failure(what + ".day is not an id date");
  if (!counter.is_number_integer()) return Support::Error::failure(what + ".counter is not a whole number");
  // The unsigned form is compared as unsigned, because a value above the signed 64-bit range would
  // turn negative if read as int64.
  if (counter.is_number_unsigned() ? counter.get<std::uint64_t>() > std::uint64_t(kMaxStoredCounter)
                                   : (counter.get<std::int64_t>() < 0 || counter.get<std::int64_t>() > kMaxStoredCounter))
    return Support::Error::failure(what + ".counter is not within 0 to " + std::to_string(kMaxStoredCounter));
  return SeriesMark{day.get<std::string>(), counter.get<std::int64_t>()};
}

// Members go out in byte order by hand: "counter" before "day" here, "floor" before "series" in
// the caller.
void write_mark(Support::JsonWriter& w, const SeriesMark& m) {
  w.begin_object().key("counter").integer(m.counter).key("day").string(m.day).end_object();
}

}  // namespace

std::string write_alert_series(const SeriesState& state) {
  Support::JsonWriter w;
  w.begin_object();
  if (state.floor) {
    w.key("floor");
    write_mark(w, *state.floor);
  }
  w.key("series").begin_object();
  for (const auto& [key, mark] : state.last) {
    w.key(key);
    write_mark(w, mark);
  }
  w.end_object().end_object();
  auto text = w.finish();
  return text ? text.value() : std::string();
}

Support::Result<SeriesState> parse_alert_series(std::string_view text) {
  if (text.size() > kMaxAlertSeriesBytes)
    return Support::Error::failure("larger than " + std::to_string(kMaxAlertSeriesBytes) + " bytes");
  auto doc = Support::read_json(text);
  if (!doc) return doc.error();
  const nlohmann::json& j = doc.value();
  // One member must be "series"; a second is accepted only if it is "floor".
  if (!j.is_object() || !j.contains("series") || j.size() > 2 || (j.size() == 2 && !j.contains("floor")))
    return Support::Error::failure("not an object of \"series\" and \"floor\"");
  SeriesState state;
  if (j.contains("floor")) {
    auto floor = read_mark(j["floor"], "floor");
    if (!floor) return floor.error();
    state.floor = floor.value();
  }
  if (!j["series"].is_object()) return Support::Error::failure("series is not an object");
  for (const auto& [key, value] : j["series"].items()) {
    // Checked before the key is put into the error text below, so only short, plain keys appear
    // there.
    if (!valid_key(key)) return Support::Error::failure("a series key is not an alert-type key");
    auto mark = read_mark(value, "series[" + key + "]");
    if (!mark) return mark.error();
    state.last[key] = mark.value();
  }
  return state;
}

SeriesState recovery_state(std::chrono::system_clock::time_point now) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  SeriesState state;
  // At 1,800,000,000 seconds the floor is 180,000,000,000,000, well within kMaxStoredCounter. A
  // clock before 1970 gives 0, since read_mark would refuse a negative counter at the next load.
  state.floor = SeriesMark{alert_id_day(now), kMaxNewIdsPerSecond * std::max<std::int64_t>(secs, 0)};
  return state;
}

LoadedSeries load_alert_series(const std::string& path, std::chrono::system_clock::time_point now) {
  // With O_NOFOLLOW a symbolic link as the last path component fails to open, and so ends in the
  // recovery state.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // Only a missing file counts as a fresh start without a floor; other open errors, such as denied
  // permission, may hide issued numbers.
  if (fd < 0 && errno == ENOENT) return {};
  auto refuse = [&](std::string why) { return LoadedSeries{recovery_state(now), path + ": " + why}; };
  if (fd < 0) return refuse(std::strerror(errno));
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return refuse(std::strerror(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Stops at most one buffer past the cap; the parser then refuses the text by its size.
    if (text.size() > kMaxAlertSeriesBytes) break;
  }
  ::close(fd);
  auto state = parse_alert_series(text);
  if (!state) return refuse(state.error().text);
  return {state.value(), ""};
}

Support::Status save_alert_series(const std::string& path, const SeriesState& state) {
  return Support::replace_whole(Support::in_working_root(path), write_alert_series(state));
}

}  // namespace Dispatra
