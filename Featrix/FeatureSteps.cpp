#include "FeatureSteps.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "Support_Core/FloatRange.h"

namespace Featrix {

namespace feature_steps {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::int64_t trunc_int(double v) { return static_cast<std::int64_t>(std::trunc(v)); }

// Mean of values[from, to) of the window, summed oldest first.
double window_mean(const RingWindow& s, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += s[i];
  return sum / static_cast<double>(to - from);
}

// The start of the "last c values when n > c, else all" window of steps 6-8.
std::size_t tail_start(std::size_t n, std::int64_t c) {
  return static_cast<std::int64_t>(n) > c ? n - static_cast<std::size_t>(c) : 0;
}

double variance(const RingWindow& s, std::size_t from, std::size_t to) {
  double mean = window_mean(s, from, to);
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) {
    double d = s[i] - mean;
    sum += d * d;
  }
  return sum / static_cast<double>(to - from);
}

}  // namespace
}  // namespace feature_steps

double ClockSeededNoise::uniform01() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch());
  engine_.seed(static_cast<std::uint64_t>(ns.count()));
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine_);
}

double add_noise(double value, double min, double max, NoiseSource& noise) {
  double u = noise.uniform01();
  return value + (u * (max - min) + min);
}

double average_delta_period(const RingWindow& s, std::int64_t aw, std::int64_t period) {
  auto n = static_cast<std::int64_t>(s.size());
  if (n < aw + period) return 0;
  // The current mean reads one value more than the previous one; with
  // period 0 and exactly aw values that value does not exist.
  if (aw <= 0 || n < aw + 1) return feature_steps::kNaN;
  double prev = feature_steps::window_mean(s, static_cast<std::size_t>(n - period - aw),
                            static_cast<std::size_t>(n - period));
  double current = feature_steps::window_mean(s, static_cast<std::size_t>(n - aw - 1), static_cast<std::size_t>(n));
  return current - prev;
}

double mean_of(std::span<const double> values) {
  if (values.empty()) return feature_steps::kNaN;
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

double step_value(const FeatureStep& step, const RingWindow& s, bool first, int ratio,
                  double previous, NoiseSource& noise) {
  const auto& p = step.FuncParam;
  const std::size_t n = s.size();
  const double v = s.back();
  switch (step.FuncID) {
    case 1: {
      double base = (v - p[2]) / (p[3] - p[2]) * (p[1] - p[0]) + p[0];
      double val = 1;
      // The power is compared as a float before it becomes an integer: a
      // power of 1 or less (or one beyond any integer) multiplies nothing,
      // and one above the start-up bound cannot get here.
      double power = std::trunc(p[4]);
      if (!(power > 1)) return val;
      power = std::min(power, static_cast<double>(kMaxPowerSteps));
      // Repeated multiplication, not pow(), so the rounding is the one the
      // trained models saw; stop once the product can no longer change.
      for (std::int64_t k = static_cast<std::int64_t>(power) - 1; k > 0; --k) {
        val *= base;
        if (val == 0 || !std::isfinite(val)) break;
      }
      return val;
    }
    case 2: {
      std::int64_t w = feature_steps::trunc_int(p[0]) * (first ? ratio : 1);
      if (w > static_cast<std::int64_t>(n)) return feature_steps::window_mean(s, 0, n);
      return feature_steps::window_mean(s, n - static_cast<std::size_t>(w), n);
    }
    case 3:
      return add_noise(v, p[0], p[1], noise);
    case 4:
      return (v - p[0]) / (p[1] - p[0]);
    case 5: {
      if (n <= 1) return 0;
      if (!first) return v - s[n - 2];
      std::int64_t at = std::max<std::int64_t>(static_cast<std::int64_t>(n) - ratio - 1, 0);
      return v - s[static_cast<std::size_t>(at)];
    }
    case 6:
      return feature_steps::variance(s, feature_steps::tail_start(n, feature_steps::trunc_int(p[0])), n);
    case 7:
    case 8: {
      std::size_t from = feature_steps::tail_start(n, feature_steps::trunc_int(p[0]));
      if (from == n) return feature_steps::kNaN;
      double best = s[from];
      for (std::size_t i = from + 1; i < n; ++i) {
        best = step.FuncID == 7 ? std::min(best, s[i]) : std::max(best, s[i]);
      }
      return best;
    }
    case 9: {
      std::int64_t period = feature_steps::trunc_int(p[1]) * (first ? ratio : 1);
      return average_delta_period(s, feature_steps::trunc_int(p[0]), period);
    }
    case 10:
      return std::pow(v, p[0]);
    default:
      return previous;
  }
}

PassOutcome feature_pass(UserDataDs& r, NoiseSource& noise) {
  if (r.FeMap.empty()) {
    double mean = mean_of(r.ValueNew);
    if (!Support::fits_f32(mean)) {
      return r.ValueNew.empty() ? PassOutcome::NoInput : PassOutcome::NotFinite;
    }
    r.ValueFe.push_keep_last(mean, kShortHistory);
    return PassOutcome::Published;
  }
  // Without any input value the step lists would be trimmed to nothing and
  // there would be no newest value to publish.
  if (r.ValueRaw.empty()) return PassOutcome::NoInput;
  const std::size_t keep = r.ValueRaw.size();
  double val = 0;
  for (std::size_t i = 0; i < r.FeMap.size(); ++i) {
    const RingWindow& input = i == 0 ? r.ValueRaw : r.CalcSteps[i - 1];
    val = step_value(r.FeMap[i], input, i == 0, r.ratio, val, noise);
    r.CalcSteps[i].push_keep_last(val, keep);
  }
  double out = r.CalcSteps.back().back();
  if (!Support::fits_f32(out)) return PassOutcome::NotFinite;
  r.ValueFe.push_keep_last(out, std::min(static_cast<std::size_t>(r.ValueLen), kShortHistory));
  return PassOutcome::Published;
}

PassOutcome raw_pass(const UserDataDs& channel, RawUserDataDs& raw) {
  double mean = mean_of(channel.ValueNew);
  if (!Support::fits_f32(mean)) {
    return channel.ValueNew.empty() ? PassOutcome::NoInput : PassOutcome::NotFinite;
  }
  raw.ValueFe.push_keep_last(mean, kShortHistory);
  return PassOutcome::Published;
}

namespace feature_steps {
namespace {

template <class Table>
void set_locations(const Table& records, RedisInfoTable& locations,
                   const std::function<void(const std::string&, double)>& on_set) {
  for (const auto& [name, record] : records) {
    if (record.ValueFe.empty()) continue;
    double value = record.ValueFe.back();
    for (auto& [location, values] : locations) {
      if (auto it = values.find(name); it != values.end()) {
        it->second = value;
        if (on_set) on_set(name, value);
      }
    }
  }
}

}  // namespace
}  // namespace feature_steps

void update_locations(const UserDataTable& records, RedisInfoTable& locations,
                      const std::function<void(const std::string&, double)>& on_set) {
  feature_steps::set_locations(records, locations, on_set);
}

void update_locations(const RawUserDataTable& records, RedisInfoTable& locations,
                      const std::function<void(const std::string&, double)>& on_set) {
  feature_steps::set_locations(records, locations, on_set);
}

}  // namespace Featrix
