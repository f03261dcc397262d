#pragma once
// What the alert-id registry keeps across restarts, so that no id is issued
// twice in one day: per alert-type key the day of its last id (the date
// part of the id, e.g. "December142026") and the highest number issued
// that day, plus a floor for one whole day when an earlier state could not
// be read. The file is replaced whole at every new id, before the id is
// handed out; whatever is in it at a start is therefore at least what was
// issued.
//
// A stored file that is not exactly what this program writes (damaged,
// edited, planted) is refused whole. The ids issued earlier that day are
// then unknown, so the day's numbers start above any an earlier process
// can have reached: new ids need two messages each (an alert and its
// return to normal), so no key gets anywhere near kMaxNewIdsPerSecond of
// them a second, and a number of kMaxNewIdsPerSecond times the seconds
// since 1970 lies above every number issued before it, refusals included.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Support_Core/Result.h"

namespace Dispatra {

// In the data folder of the agent root (the working directory).
inline constexpr const char* kAlertSeriesFile = "data/alert_ids.json";
// A file of every configured group's two keys is a few kilobytes.
inline constexpr std::size_t kMaxAlertSeriesBytes = 1024u * 1024u;
inline constexpr std::int64_t kMaxNewIdsPerSecond = 100000;
// Stored numbers above this are refused: far above any floor before the
// year 30000, and far from the end of the 64-bit range.
inline constexpr std::int64_t kMaxStoredCounter = 1'000'000'000'000'000'000;

struct SeriesMark {
  std::string day;  // the date part of the id
  std::int64_t counter = 0;
  bool operator==(const SeriesMark&) const = default;
};

struct SeriesState {
  std::map<std::string, SeriesMark> last;  // per key: its day and highest number that day
  std::optional<SeriesMark> floor;         // every key: numbers of that day above this
  bool operator==(const SeriesState&) const = default;
};

// The file's text (compact JSON, keys in byte order).
std::string write_alert_series(const SeriesState& state);
// The text as write_alert_series writes it, checked field by field: days
// that are id dates, keys of letters, digits, "_" and "-" of at most 64
// bytes, whole numbers 0 to kMaxStoredCounter. Anything else is an error
// that says what (never quoting the text).
Support::Result<SeriesState> parse_alert_series(std::string_view text);

// The state to start from and, when the file was refused, why ("" when it
// was taken or missing). A missing file is a fresh start; a refused one
// gives the recovery state of `now`.
struct LoadedSeries {
  SeriesState state;
  std::string refused;
};
LoadedSeries load_alert_series(const std::string& path, std::chrono::system_clock::time_point now);

// An empty state with the floor of `now`'s day: kMaxNewIdsPerSecond x the
// seconds since 1970.
SeriesState recovery_state(std::chrono::system_clock::time_point now);

// Replaces the file whole (Support::replace_whole).
Support::Status save_alert_series(const std::string& path, const SeriesState& state);

}  // namespace Dispatra
