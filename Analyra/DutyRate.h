#pragma once
// The duty rate: the share of wall-clock time, since the first computation
// on this Redis store, during which band messages kept arriving. Its sums
// live in the keys TrueStart, MostRecent, Inc and DutyRate (through the
// wrapper, no expiry), so the rate survives restarts.

#include "SafeRedis_Core/RedisClient.h"
#include "Support_Core/Clock.h"

namespace Analyra {

inline constexpr long long kMaxCountedGap = 300;  // seconds; a longer gap is not counted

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
