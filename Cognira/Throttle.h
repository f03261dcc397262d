#pragma once
// A count of repeated events that says when a log line is due: at the 1st,
// 10th, 100th, ... event, so a fault that repeats every cycle or every
// message writes a few lines (each with the count so far), never a flood.

#include <cstdint>

namespace Cognira {

class Throttle {
 public:
  // Counts one event; true when its line is due.
  bool note() {
    ++count_;
    std::uint64_t n = count_;
    while (n >= 10 && n % 10 == 0) n /= 10;
    return n == 1;
  }
  std::uint64_t count() const { return count_; }

 private:
  std::uint64_t count_ = 0;
};

}  // namespace Cognira
