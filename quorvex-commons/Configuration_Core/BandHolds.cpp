#include "Configuration_Core/BandHolds.h"

#include <algorithm>
#include <cstring>

#include "Configuration_Core/WarmUpLength.h"

namespace Configuration {

namespace {

// The same 32-bit value, bit for bit: a frozen reading is the same float.
bool same_value(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

BandHoldSettings band_hold_settings(const ConfigStruct& config, bool held_from_start) {
  BandHoldSettings s;
  s.warm_up = warm_up_messages(config.AI_general, config.Channels);
  // 64 bits on the way: SplitCounter is any 32-bit number; the hold is at
  // most a run's longest warm-up.
  const std::int64_t refill = std::max(0, config.AI_general.SplitCounter) + std::int64_t{1};
  s.return_hold = static_cast<int>(std::min<std::int64_t>(refill + kNarrowedBandMessages, kMaxWarmUpMessages));
  s.frozen_messages = std::max(2, config.AI_general.StalePeriods / 2);
  s.held_from_start = held_from_start;
  return s;
}

int max_held_in_a_row(const BandHoldSettings& settings) {
  return kMaxHoldsInARow * std::max(settings.return_hold, 0);
}

BandHolds::BandHolds(const BandHoldSettings& settings, const std::vector<std::string>& channels)
    : s_(settings), bound_(max_held_in_a_row(settings)) {
  for (const auto& name : channels) slots_.try_emplace(name);
  // Before the first message nothing is known of the run: a channel that
  // comes later is a return, unless the first message begins a warm-up.
  for (auto& [name, slot] : slots_) slot.seen_in_run = !s_.held_from_start;
}

bool BandHolds::begin(Slot& slot, BandHold kind, int length) const {
  if (slot.exempt > 0 || length <= slot.left) return false;
  slot.left = length;
  slot.kind = kind;
  return true;
}

TakenBands BandHolds::take(const std::vector<BandEntry>& message) {
  TakenBands out;
  out.holds.assign(message.size(), BandHold::Judged);
  if (message.empty()) return out;

  // The configured slot of each entry, for its first entry only, and the
  // first entry of each configured name.
  std::vector<Slot*> slot_of(message.size(), nullptr);
  std::map<std::string_view, std::size_t> taken;
  bool all_flat = true;
  bool unchanged = true;
  bool any = false;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const BandEntry& e = message[i];
    auto it = slots_.find(e.channel);
    if (it == slots_.end()) continue;
    // Only configured channels count: every taker reads those alike.
    if (e.U != e.L) all_flat = false;
    if (!taken.try_emplace(e.channel, i).second) continue;
    slot_of[i] = &it->second;
    any = true;
    const Slot& s = it->second;
    if (!s.present || !s.has_value || !same_value(s.value, e.R)) unchanged = false;
  }
  if (!any) return out;  // nothing configured: no evidence of anything
  const bool first = !started_;
  started_ = true;
  out.run_started = all_flat;
  const bool run_start = all_flat || (first && s_.held_from_start);
  // The feed had stopped: every channel kept its value for a run of
  // messages, and now one changes.
  const bool thawed = !run_start && !unchanged && s_.frozen_messages > 0 && unchanged_ >= s_.frozen_messages;
  unchanged_ = run_start || !unchanged ? 0 : unchanged_ + 1;

  if (run_start) {
    for (auto& [name, slot] : slots_) {
      slot.seen_in_run = false;
      slot.left = 0;
      slot.kind = BandHold::Judged;
    }
  }
  for (std::size_t i = 0; i < message.size(); ++i) {
    Slot* sp = slot_of[i];
    if (sp == nullptr) continue;
    Slot& s = *sp;
    const std::string name(message[i].channel);
    if (run_start) {
      (void)begin(s, BandHold::WarmUp, s_.warm_up);
    } else if (first) {
      // Taken mid-run: what came before is not known.
    } else if (!s.seen_in_run) {
      if (begin(s, BandHold::WarmUp, s_.warm_up)) out.first_seen.push_back(name);
    } else if (!s.present || thawed) {
      if (begin(s, BandHold::Return, s_.return_hold)) out.returned.push_back(name);
    }
    s.seen_in_run = true;
    if (s.left > 0) {
      out.holds[i] = s.kind;
      s.judged_in_a_row = 0;
      --s.left;
      // A warm-up is bounded by itself; returns' holds that follow one
      // another are bounded together.
      if (s.kind == BandHold::Return && ++s.held_in_a_row >= bound_ && s.left > 0) {
        // Its returns keep coming: judged again, for as long whatever comes.
        s.left = 0;
        s.held_in_a_row = 0;
        s.exempt = bound_;
        out.released.push_back(name);
      }
      if (s.left == 0) s.kind = BandHold::Judged;
    } else {
      // Held again before a return's hold has passed judged: the holds
      // still follow one another.
      if (++s.judged_in_a_row >= std::max(1, s_.return_hold)) s.held_in_a_row = 0;
      if (s.exempt > 0) --s.exempt;
    }
    s.present = true;
    s.has_value = true;
    s.value = message[i].R;
  }
  // Later entries of a configured name share the verdict of its first.
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (slot_of[i] != nullptr) continue;
    if (auto it = taken.find(message[i].channel); it != taken.end()) out.holds[i] = out.holds[it->second];
  }
  for (auto& [name, slot] : slots_) {
    if (!taken.count(name)) slot.present = false;
  }
  return out;
}

}  // namespace Configuration
