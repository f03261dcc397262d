#include "BandWarmUp.h"

#include <algorithm>

namespace Dispatra {

int warm_up_messages(const Configuration::ConfigStruct& config) {
  return Configuration::warm_up_messages(config.AI_general, config.Channels);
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
