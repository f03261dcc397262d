#include "AlertIds.h"

#include <ctime>

namespace Dispatra {

std::string alert_id_text(std::chrono::system_clock::time_point t, int counter,
                          const std::string& key, const std::string& name) {
  // Always the English names, whatever the locale says.
  static const char* const kMonths[] = {"January", "February", "March",     "April",
                                        "May",     "June",     "July",      "August",
                                        "September", "October", "November", "December"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  if (::localtime_r(&secs, &local) == nullptr) local = std::tm{};
  const int month = (local.tm_mon >= 0 && local.tm_mon < 12) ? local.tm_mon : 0;
  return std::string(kMonths[month]) + std::to_string(local.tm_mday) +
         std::to_string(local.tm_year + 1900) + "_" + std::to_string(counter) + "_" + key + "_" +
         name;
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

SingleType Type::entry(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = GroupedType.find(key);
  return it == GroupedType.end() ? SingleType{} : it->second;
}

}  // namespace Dispatra
