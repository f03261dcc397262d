#pragma once
// The feature-step chain: each message gives every channel one new value,
// the mean of its latest values on the raw path and on step-less channels,
// otherwise the output of its FE_order chain over the sliding windows.
//
// Sums run in index order, oldest value first, and every window is summed
// anew each time: running sums would round differently.

#include <cstdint>
#include <functional>
#include <random>
#include <span>

#include "ChannelWindows.h"
#include "Support_Core/Clock.h"

namespace Featrix {

// Source of the uniform numbers in [0, 1) that FuncID 3 adds as noise.
class NoiseSource {
 public:
  virtual ~NoiseSource() = default;
  virtual double uniform01() = 0;
};

// The program's generator: reseeded from the clock's Unix time in
// nanoseconds at every draw.
class ClockSeededNoise final : public NoiseSource {
 public:
  explicit ClockSeededNoise(const Support::Clock& clock = Support::system_clock()) : clock_(clock) {}
  double uniform01() override;

 private:
  const Support::Clock& clock_;
  std::mt19937_64 engine_;
};

// value + (U × (max − min) + min), U drawn from `noise`.
double add_noise(double value, double min, double max, NoiseSource& noise);

// The mean of the last avg_window + 1 values minus the mean of the
// avg_window values that end `period` places before the end; 0 when there
// are fewer than avg_window + period values. NaN when it cannot be
// evaluated (avg_window 0, or period 0 with exactly avg_window values).
double average_delta_period(const RingWindow& values, std::int64_t avg_window, std::int64_t period);

// One step's value. `input` is the step's input window (not empty),
// `first` tells whether it is the chain's first step (which reads the raw
// window and scales its windows by `ratio`), `previous` is the chain's value
// so far (returned unchanged for an identifier outside 1..10). Parameters
// are assumed checked at start (parameters_read()). May return a non-finite
// number when the step cannot be evaluated.
double step_value(const FeatureStep& step, const RingWindow& input, bool first, int ratio,
                  double previous, NoiseSource& noise);

// The mean of `values`, summed in order; NaN for an empty list.
double mean_of(std::span<const double> values);

// What one channel's pass gave.
enum class PassOutcome {
  Published,     // a new finite value was pushed onto ValueFe
  NoInput,       // no input value yet: nothing was computed
  // The result was not finite, or beyond the range of a 32-bit float (the
  // learning engine keeps every channel value as one): ValueFe unchanged.
  NotFinite,
};

// Runs one channel of the feature path: the chain over its windows, or the
// mean of ValueNew for a channel without steps.
PassOutcome feature_pass(UserDataDs& record, NoiseSource& noise);

// One channel of the raw path: the mean of the channel's ValueNew onto the
// raw record's ValueFe.
PassOutcome raw_pass(const UserDataDs& channel, RawUserDataDs& raw);

// updateDS3slice for one path: every record with a value sets its entry in
// every location that holds its name; `on_set` (may be empty) sees each
// (name, value) that was set.
void update_locations(const UserDataTable& records, RedisInfoTable& locations,
                      const std::function<void(const std::string&, double)>& on_set = {});
void update_locations(const RawUserDataTable& records, RedisInfoTable& locations,
                      const std::function<void(const std::string&, double)>& on_set = {});

}  // namespace Featrix
