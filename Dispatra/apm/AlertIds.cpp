#include "AlertIds.h"

#include <algorithm>
#include <ctime>

namespace Dispatra {

std::string alert_id_day(std::chrono::system_clock::time_point t) {
  // Always the English names, whatever the locale says.
  static const char* const kMonths[] = {"January", "February", "March",     "April",
                                        "May",     "June",     "July",      "August",
                                        "September", "October", "November", "December"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  if (::localtime_r(&secs, &local) == nullptr) local = std::tm{};
  const int month = (local.tm_mon >= 0 && local.tm_mon < 12) ? local.tm_mon : 0;
  return std::string(kMonths[month]) + std::to_string(local.tm_mday) +
         std::to_string(local.tm_year + 1900);
}

std::string alert_id_text(std::chrono::system_clock::time_point t, std::int64_t counter,
                          const std::string& key, const std::string& name) {
  return alert_id_day(t) + "_" + std::to_string(counter) + "_" + key + "_" + name;
}

std::size_t max_alert_id_size(const std::string& key, const std::string& name) {
  // "September" + day + a year of up to 6 digits, then a counter of up to
  // 20 digits and the three separators.
  return 9 + 2 + 6 + 20 + 3 + key.size() + name.size();
}

std::pair<std::string, bool> Type::GetLatestType(const std::string& key, const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = GroupedType.find(key);
  if (it != GroupedType.end() && clock_.now() < it->second.ExpirationDateTime &&
      !it->second.Expired) {
    return {it->second.Id, false};
  }
  GenerateType(key, name);
  return {GroupedType[key].Id, true};
}

void Type::GenerateType(const std::string& key, const std::string& name) {
  const auto now = clock_.now();
  const auto expiry = now + kLifetime;
  auto it = GroupedType.find(key);
  SingleType next;
  // The test looks at the previous issue time, not at now: the first id
  // after the master expiry still continues the series.
  if (it == GroupedType.end() || it->second.IssuedDateTime >= it->second.MasterExpirationDateTime) {
    next.Counter = 0;
    next.MasterExpirationDateTime = expiry;
  } else {
    next.Counter = it->second.Counter + 1;
    next.MasterExpirationDateTime = it->second.MasterExpirationDateTime;
  }
  // Numbers an earlier process may have issued today (all up to the
  // highest it stored, or up to the floor of a day it could not tell of)
  // are skipped, past every number known to be issued today.
  const std::string day = alert_id_day(now);
  std::int64_t unknown_up_to = -1;
  if (auto r = restored_.last.find(key); r != restored_.last.end() && r->second.day == day)
    unknown_up_to = r->second.counter;
  if (restored_.floor && restored_.floor->day == day)
    unknown_up_to = std::max(unknown_up_to, restored_.floor->counter);
  SeriesMark& highest = kept_.last[key];
  if (highest.day != day) highest = {day, -1};
  if (next.Counter <= unknown_up_to) next.Counter = std::max(unknown_up_to, highest.counter) + 1;
  highest.counter = std::max(highest.counter, next.Counter);
  if (keep_) keep_(kept_);

  next.Expired = false;
  next.IssuedDateTime = now;
  next.ExpirationDateTime = expiry;
  next.Id = alert_id_text(now, next.Counter, key, name);
  GroupedType[key] = next;
}

void Type::MarkExpired(const std::string& key) {
  std::lock_guard lock(mutex_);
  GroupedType[key].Expired = true;
}

SeriesState Type::kept() const {
  std::lock_guard lock(mutex_);
  return kept_;
}

SingleType Type::entry(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = GroupedType.find(key);
  return it == GroupedType.end() ? SingleType{} : it->second;
}

}  // namespace Dispatra
