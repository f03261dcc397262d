#include "DutyRate.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <optional>

#include "Logging_Core/Logger.h"
#include "SafeRedis_Core/BusWrapper.h"
#include "Support_Core/NumberText.h"

namespace Analyra {

namespace duty_rate {
namespace {

long long seconds(const Support::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

}  // namespace
}  // namespace duty_rate

long long stored_count(const std::string& text) {
  auto v = Support::parse_i64(text);
  if (!v || v.value() < 0 || v.value() > INT32_MAX) return 0;
  return v.value();
}

DutyStep duty_step(long long trueStart, long long mostRecent, long long inc, long long now) {
  const long long timeSinceBegin = now - trueStart;
  const long long incrementTime = now - mostRecent;
  double incToAdd = static_cast<double>(incrementTime);
  if (incrementTime > kMaxCountedGap || incrementTime < 0) incToAdd = 0;
  const double total = static_cast<double>(inc) + incToAdd;
  DutyStep step;
  step.rate = timeSinceBegin == 0 ? 100 : total / static_cast<double>(timeSinceBegin) * 100;
  // The count stays within the key's range, so that the next read takes it
  // and does not start the sums again at 0.
  step.inc = std::min(static_cast<long long>(std::trunc(total)), static_cast<long long>(INT32_MAX));
  return step;
}

double DutyRate::dutyRate() {
  // Reads a key; a missing one is created with `fallback`. Nothing for any
  // other failure (the message is logged).
  auto read = [this](const char* key, long long fallback) -> std::optional<long long> {
    auto got = SafeRedis::Get(client_, key, SafeRedis::Custom_decrypt);
    if (got) return stored_count(got.value());
    if (got.error().kind == Support::Error::Kind::NotFound) {
      SafeRedis::Set(client_, key, std::to_string(fallback), -1, SafeRedis::Custom_encrypt);
      return fallback;
    }
    Logger::ErrorLogger.Print(std::string("Could not locate the redis key '") + key + "' (DutyRate error)");
    return std::nullopt;
  };

  auto trueStart = read("TrueStart", duty_rate::seconds(clock_));
  if (!trueStart) return last_;
  auto mostRecent = read("MostRecent", *trueStart);
  if (!mostRecent) return last_;
  const long long now = duty_rate::seconds(clock_);
  SafeRedis::Set(client_, "MostRecent", std::to_string(now), -1, SafeRedis::Custom_encrypt);
  auto inc = read("Inc", 0);
  if (!inc) return last_;
  const DutyStep step = duty_step(*trueStart, *mostRecent, *inc, now);
  // Neither reply is looked at: one round trip for both.
  SafeRedis::WriteBatch batch;
  batch.Set("Inc", std::to_string(step.inc), -1, SafeRedis::Custom_encrypt);
  batch.Set("DutyRate", Support::format_f(step.rate), -1, SafeRedis::Custom_encrypt);
  (void)batch.send(client_);
  last_ = step.rate;
  return step.rate;
}

}  // namespace Analyra
