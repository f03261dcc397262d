#include "BandWarmUp.h"

#include <algorithm>
#include <cmath>

namespace Dispatra {

int settling_cycles(double factor) {
  if (!(factor > 0)) return 1;  // a memory of 0 or less, or not a number
  if (factor >= 1) return 0;
  const double cycles = std::ceil(std::log(kWarmUpResidue) / std::log(factor));
  if (!(cycles < kMaxWarmUpMessages)) return kMaxWarmUpMessages;
  return std::max(1, static_cast<int>(cycles));
}

int warm_up_messages(const Configuration::ConfigStruct& config) {
  int statistics = 0;
  for (const auto& c : config.Channels) {
    statistics = std::max({statistics, settling_cycles(c.MeanCalGain), settling_cycles(1.0 - c.StdCalGain)});
  }
  const std::int64_t window = std::max(0, config.AI_general.SplitCounter) + std::int64_t{1};
  return static_cast<int>(std::min<std::int64_t>(window + statistics, kMaxWarmUpMessages));
}

BandWarmUp::BandWarmUp(int messages) : length_(std::max(0, messages)) {}

bool BandWarmUp::settled(const Cognira& bands) {
  bool any = false;
  bool all_flat = true;
  for (const auto& [gid, channels] : bands) {
    for (const auto& [name, band] : channels) {
      any = true;
      if (band.U != band.L) all_flat = false;
    }
  }
  restarted_ = any && all_flat && length_ > 0;
  if (restarted_) seen_ = 0;
  if (seen_ < length_) {
    ++seen_;
    return false;
  }
  return true;
}

}  // namespace Dispatra
