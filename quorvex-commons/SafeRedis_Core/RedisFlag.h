#pragma once
// The -redis switch of the programs that read and write the bus through
// their channels' configured locations (Featrix, Cognira, Analyra): one
// "host:port" that replaces every channel's locations.

#include <cstddef>
#include <string>

#include "Support_Core/Result.h"

namespace SafeRedis {

// The switch's default, the local bus.
inline constexpr const char* kDefaultRedis = "127.0.0.1:5005";

// The exact default changes nothing (the configured locations stand); any
// other text must hold exactly one ':'.
Support::Status check_redis_flag(const std::string& flag);

// Applies the rule to `channels` (records with `InputLocation` and
// `AILocation`): unchanged for the default, both locations set to `flag`
// otherwise; a flag that fails the check changes nothing and is an error.
template <class Channels>
Support::Status apply_redis_flag(const std::string& flag, Channels& channels) {
  if (flag == kDefaultRedis) return {};
  if (auto st = check_redis_flag(flag); !st) return st;
  for (auto& channel : channels) {
    channel.InputLocation = flag;
    channel.AILocation = flag;
  }
  return {};
}

}  // namespace SafeRedis
