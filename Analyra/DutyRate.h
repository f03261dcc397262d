#pragma once
// The duty rate: the share of wall-clock time, since the first computation
// on this Redis store, during which band messages kept arriving. Its sums
// live in the keys TrueStart, MostRecent, Inc and DutyRate (through the
// wrapper, no expiry), so the rate survives restarts.

#include <string>

#include "SafeRedis_Core/RedisClient.h"
#include "Support_Core/Clock.h"

namespace Analyra {

inline constexpr long long kMaxCountedGap = 300;  // seconds; a longer gap is not counted

// A stored count or time (TrueStart, MostRecent, Inc): Unix seconds or a
// count of seconds, each within a signed 32-bit number and never negative;
// any other text reads 0, as one that does not parse, so that no sum or
// cast can overflow.
long long stored_count(const std::string& text);

// One computation on the stored values at `now` (Unix seconds): the rate in
// percent (100 when no time has passed since trueStart) and the new Inc.
// The gap since mostRecent counts when it lies in [0, kMaxCountedGap]; the
// count stops at the largest one the key holds (2^31 - 1).
struct DutyStep {
  double rate = 0;
  long long inc = 0;
};
DutyStep duty_step(long long trueStart, long long mostRecent, long long inc, long long now);

class DutyRate {
 public:
  DutyRate(SafeRedis::RedisClient client, Support::Clock& clock) : client_(std::move(client)), clock_(clock) {}

  // dutyRate: the rate in percent, the keys updated. A missing key is
  // created; a stored text that is not a decimal integer from 0 to
  // 2^31 - 1 reads 0; a gap of
  // more than 300 s since MostRecent (or a clock that went back) adds
  // nothing. A read failure other than a missing key logs "Could not locate
  // the redis key '<key>' (DutyRate error)" and returns the last rate.
  double dutyRate();

 private:
  SafeRedis::RedisClient client_;
  Support::Clock& clock_;
  double last_ = 0;
};

}  // namespace Analyra
