/*
 * Counts, per configured channel, how many band messages must still pass before its bands are
 * judged again after an absence. Taking a message updates the counts, and filtering a message or
 * asking about a group only reads them. A message must therefore be taken before it is filtered,
 * or the filter works with the state of the message before. One mutex covers the counts and the
 * time of the last message.
 */
#include "ChannelReturns.h"

#include <algorithm>
#include <set>

namespace Dispatra {

std::chrono::milliseconds band_gap_limit(const Configuration::AiGeneralSettings& ai,
                                         std::chrono::milliseconds pacing) {
  if (ai.AiFeedRate <= 0) return std::chrono::milliseconds(0);
  // With a pacing of 300 ms, a feed period of 100 ms gives max(200, 600) = 600 ms, and one of 1000
  // ms gives 2000 ms.
  return std::max(std::chrono::milliseconds(std::int64_t{kBandGapPeriods} * ai.AiFeedRate),
                  kBandGapPeriods * pacing);
}

ChannelReturns::ChannelReturns(const Configuration::ConfigStruct& config, int messages,
                               std::chrono::milliseconds gap)
    : length_(std::max(0, messages)), gap_(gap) {
  // The first entry of a name is its configuration, as everywhere else.
  for (const auto& c : config.Channels) slots_.try_emplace(c.ChanName, Slot{c.Group, false, 0});
}

std::vector<std::string> ChannelReturns::take(const Cognira& bands,
                                              std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(slots_lock);
  const bool first = !last_.has_value();
  const bool after_gap = !first && gap_.count() > 0 && now - *last_ > gap_;
  last_ = now;
  std::vector<std::string> back;
  std::set<std::string> taken;  // a name the message carries twice counts once
  for (const auto& [gid, channels] : bands) {
    for (const auto& [name, band] : channels) {
      auto it = slots_.find(name);
      if (it == slots_.end() || !taken.insert(name).second) continue;
      Slot& s = it->second;
      if (!first && (!s.present || after_gap) && length_ > 0) {
        // With a length of 3, this message and the next two leave 3, 2 and 1, so all three are
        // held; the fourth reaches 0 and is judged.
        s.left = length_;  // this message is the first of them
        back.push_back(name);
      } else if (s.left > 0) {
        --s.left;
      }
      s.present = true;
    }
  }
  for (auto& [name, s] : slots_) {
    if (!taken.count(name)) {
      s.present = false;
      s.left = 0;  // begun again when it comes back
    }
  }
  return back;
}

Cognira ChannelReturns::judged(const Cognira& bands) const {
  std::lock_guard lock(slots_lock);
  Cognira out;
  out.reserve(bands.size());
  for (const auto& [gid, channels] : bands) {
    ChannelData kept;
    for (const auto& entry : channels) {
      auto it = slots_.find(entry.first);
      if (it != slots_.end() && it->second.left > 0) continue;
      kept.push_back(entry);
    }
    // A group whose channels are all held stays in the message with an empty list.
    out.emplace_back(gid, std::move(kept));
  }
  return out;
}

bool ChannelReturns::group_warming(std::int32_t group_id) const {
  std::lock_guard lock(slots_lock);
  return std::any_of(slots_.begin(), slots_.end(),
                     [&](const auto& e) { return e.second.group == group_id && e.second.left > 0; });
}

}  // namespace Dispatra
