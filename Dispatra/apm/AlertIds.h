#pragma once
// The registry of alert ids: one series of ids per alert-type key. An id
// stays current for 24 hours after it was issued, or until its user marks
// it expired; the next request then gets the next id of the series. Fault
// alerts use the group id as key and "FaultAlert" as name, health alerts the
// group id followed by "_HS" and "Healthscore".
//
// Across restarts (AlertSeries.h): the registry starts from the state an
// earlier process left, with no id current (every key's first request
// issues a new id), and a number that an earlier process may have issued on
// the same day is never issued again: the first id of such a key continues
// above the highest stored for that day. Within one process the series run
// as described above.
//
// One lock guards the registry: a whole GetLatestType (with the id it may
// issue) and a whole MarkExpired each hold it, so the two APM tasks can
// share one registry.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "AlertSeries.h"
#include "Support_Core/Clock.h"

namespace Dispatra {

struct SingleType {
  using time_point = std::chrono::system_clock::time_point;
  std::string Id;
  std::int64_t Counter = 0;
  bool Expired = false;
  time_point IssuedDateTime{};
  time_point ExpirationDateTime{};
  time_point MasterExpirationDateTime{};
};

// The id text for a local calendar date: full English month name, day
// without leading zero, four-digit year, then "_" counter "_" key "_" name,
// e.g. "December142026_0_1_HS_Healthscore". The date is that of `t` in the
// process's local time zone.
std::string alert_id_text(std::chrono::system_clock::time_point t, std::int64_t counter,
                          const std::string& key, const std::string& name);
// The date part of the id for `t`: "December142026".
std::string alert_id_day(std::chrono::system_clock::time_point t);

// The longest id alert_id_text can make for `key` and `name`.
std::size_t max_alert_id_size(const std::string& key, const std::string& name);

class Type {
 public:
  static constexpr std::chrono::hours kLifetime{24};

  // Called, under the registry's lock, with the state to keep each time a
  // new id is made and before the id is handed out.
  using Keep = std::function<void(const SeriesState&)>;

  explicit Type(const Support::Clock& clock, SeriesState restored = {}, Keep keep = {})
      : clock_(clock), restored_(restored), kept_(std::move(restored)), keep_(std::move(keep)) {}

  // The current id of `key` and false; or, when the key has none, its id is
  // 24 hours old or more, or it was marked expired, a new id and true.
  // A new series (counter 0, master expiry in 24 h) starts when the key has
  // no entry or its last id was issued at or after the series' master
  // expiry; otherwise the series goes on with counter + 1.
  std::pair<std::string, bool> GetLatestType(const std::string& key, const std::string& name);

  // Marks the current id of `key` expired; a key without an entry gets one
  // that is expired and holds nothing else.
  void MarkExpired(const std::string& key);

  // A copy of the entry of `key` (an empty one when there is none).
  SingleType entry(const std::string& key) const;
  // What the registry keeps across restarts, as it stands.
  SeriesState kept() const;

 private:
  void GenerateType(const std::string& key, const std::string& name);  // lock held

  const Support::Clock& clock_;
  const SeriesState restored_;  // as the earlier process left it
  mutable std::mutex mutex_;    // guards GroupedType and kept_
  std::map<std::string, SingleType> GroupedType;
  SeriesState kept_;
  Keep keep_;
};

}  // namespace Dispatra
