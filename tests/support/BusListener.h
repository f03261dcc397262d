#pragma once
// Collects every message of one bus channel in a task of its own, for tests
// that watch a program's output while the bus server is paused, killed or
// cuts subscribers: a failed receive is followed by a short pause, and the
// next receive subscribes again, as the programs' own listeners do.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SafeRedis_Core/SafeRedis.h"

namespace TestSupport {

class BusListener {
 public:
  enum class Coding { Wrapper, Plain };

  // Subscribes before returning (the first message published after it is
  // seen). Wrapper: the channel name and messages go through the bus
  // wrapper of this process (its crypto mode and bus key); Plain: as sent.
  BusListener(const SafeRedis::RedisClient& client, const std::string& channel,
              Coding coding = Coding::Wrapper);
  BusListener(const BusListener&) = delete;
  BusListener& operator=(const BusListener&) = delete;

  std::vector<std::string> messages() const;
  std::size_t count() const;
  // Waits (bounded) for a message from index `from` on that satisfies
  // `match`; its index, or -1 on time-out.
  long wait_for(const std::function<bool(const std::string&)>& match, std::size_t from,
                std::chrono::milliseconds timeout) const;

 private:
  SafeRedis::Subscription subscription_;
  Coding coding_;
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::jthread thread_;  // last: stops first
};

}  // namespace TestSupport
