/*
 * Finds the sensor names in a payload that match nothing configured, and words the warnings about
 * them. The search keeps no state; the warnings remember under a mutex what was already said, so
 * repeated payloads stay quiet.
 */
#include "UnknownSensors.h"

#include "Logging_Core/OutsideText.h"

namespace Intakor {

std::vector<std::string> unknown_sensors(const Payload& payload, const ChannelIndex& channels,
                                         const std::unordered_set<std::string>& known, bool named_records) {
  std::set<std::string> out;
  auto judge = [&](const std::string& sensor) {
    if (!known.contains(sensor) && !channels.has_name(sensor)) out.insert(sensor);
  };
  for (const auto& [member, records] : payload.members()) {
    if (!named_records) {
      judge(member);
      continue;
    }
    for (const auto& r : records) {
      // A record with an empty Id names no sensor, so it is not reported.
      if (!r.Id.empty()) judge(r.Id);
    }
  }
  return {out.begin(), out.end()};
}

std::vector<std::string> UnknownSensorWarnings::lines_for(const std::vector<std::string>& sensors) {
  std::vector<std::string> lines;
  std::lock_guard lock(mutex_);
  for (const auto& s : sensors) {
    // Checked before the limit, so that with 64 names stored a repeat of one of them does not set
    // off the summary line.
    if (named_.contains(s)) continue;
    if (named_.size() < kMaxNamedUnknownSensors) {
      named_.insert(s);
      lines.push_back("sensor " + Logger::outside_text(s) +
                      " is not configured (no channel has it as its SensID or SensName): its readings are "
                      "dropped");
    } else if (!summary_written_) {
      summary_written_ = true;
      lines.push_back("more than " + std::to_string(kMaxNamedUnknownSensors) +
                      " sensors of the payloads are not configured: their readings are dropped, and no further "
                      "one is named");
    }
  }
  return lines;
}

}  // namespace Intakor
