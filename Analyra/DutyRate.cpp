#include "DutyRate.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <optional>

#include "Logging_Core/Logger.h"
#include "SafeRedis_Core/BusWrapper.h"
#include "Support_Core/NumberText.h"

namespace Analyra {

namespace {

// The keys hold Unix seconds and a count of seconds, each within a signed
// 32-bit number and never negative: any other text reads 0, as one that
// does not parse, so that no sum or cast below can overflow.
long long count_or_zero(const std::string& text) {
  auto v = Support::parse_i64(text);
  if (!v || v.value() < 0 || v.value() > INT32_MAX) return 0;
  return v.value();
}

long long seconds(const Support::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

}  // namespace

double DutyRate::dutyRate() {
  // Reads a key; a missing one is created with `fallback`. Nothing for any
  // other failure (the message is logged).
  auto read = [this](const char* key, long long fallback) -> std::optional<long long> {
    auto got = SafeRedis::Get(client_, key, SafeRedis::Custom_decrypt);
    if (got) return count_or_zero(got.value());
    if (got.error().kind == Support::Error::Kind::NotFound) {
      SafeRedis::Set(client_, key, std::to_string(fallback), -1, SafeRedis::Custom_encrypt);
      return fallback;
    }
    Logger::ErrorLogger.Print(std::string("Could not locate the redis key '") + key + "' (DutyRate error)");
    return std::nullopt;
  };

  auto trueStart = read("TrueStart", seconds(clock_));
  if (!trueStart) return last_;
  auto mostRecent = read("MostRecent", *trueStart);
  if (!mostRecent) return last_;
  const long long timeSinceBegin = seconds(clock_) - *trueStart;
  const long long incrementTime = seconds(clock_) - *mostRecent;
  SafeRedis::Set(client_, "MostRecent", std::to_string(seconds(clock_)), -1, SafeRedis::Custom_encrypt);
  double incToAdd = static_cast<double>(incrementTime);
  if (incrementTime > kMaxCountedGap || incrementTime < 0) incToAdd = 0;
  auto inc = read("Inc", 0);
  if (!inc) return last_;
  const double total = static_cast<double>(*inc) + incToAdd;
  const double rate = timeSinceBegin == 0 ? 100 : total / static_cast<double>(timeSinceBegin) * 100;
  // Neither reply is looked at: one round trip for both.
  SafeRedis::WriteBatch batch;
  batch.Set("Inc", std::to_string(static_cast<long long>(std::trunc(total))), -1, SafeRedis::Custom_encrypt);
  batch.Set("DutyRate", Support::format_f(rate), -1, SafeRedis::Custom_encrypt);
  (void)batch.send(client_);
  last_ = rate;
  return rate;
}

}  // namespace Analyra
