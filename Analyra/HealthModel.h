#pragma once
// The numerical model of a health group, all in 64-bit floats: the smoothed
// out-of-band load, the raw and damped health score, the days to the next
// maintenance and the remaining life.

#include <cstdint>
#include <string>
#include <vector>

#include "Support_Core/Result.h"

namespace Analyra {

// One group's parameters, from its Health_groups entry.
struct GroupParams {
  std::int32_t GroupID = 0;
  double Memory = 0;
  double Hysteresis = 1;
  double Hysteresis2 = 1;
  double Noise = 0;
  double Aging = 1;
  double Intensity = 0;
  double DTNM = 0;
  std::string PdM;  // decimal text of Advanced.PdM
  double RLnom = 0;
  double K = 0;
  std::int32_t channels = 0;  // configured channels of the group (cpg at start)
};

// Refuses what the recursion cannot run with: Hysteresis or Hysteresis2
// below 1, Aging not above 0, Memory outside [0, 1), Noise, Intensity or K
// not finite, a negative DTNM or nominal life, no channel.
Support::Status validate_group(const GroupParams& p);

// What the service and the offline recompute cannot run with: no health
// group, a group that validate_group refuses, a group id used twice.
Support::Status validate_service(const std::vector<GroupParams>& groups);

// The running load of one group. B starts at cpg / (1 - Memory), where the
// update B = cpg + B * Memory stands still.
struct LoadState {
  double A = 0;
  double B = 0;
  double rD = 0;
  double preA = 0;
  double tempA = 0;
};

LoadState initial_load(const GroupParams& p);

// One load update with this message's red count and channel count. Returns
// true when a falling load was clamped at 0. A reference B that reached 0
// (a group missing from every message) gives rD = 0, not 0/0.
bool update_load(LoadState& s, double red, double cpg, const GroupParams& p);

// 1 when Noise/3 < rD <= Noise, else exp(-(rD - Noise) / Aging).
double raw_score(double rD, double noise, double aging);
// calcHealthScore over the groups.
std::vector<double> calcHealthScore(const std::vector<double>& rD, const std::vector<double>& noise,
                                    const std::vector<double>& T);

// A rise is slowed by Hysteresis, a fall taken at once; capped at 1.
double damp_score(double previous, double raw, double hysteresis);

inline constexpr double kMillisecondsPerSecond = 1000;

// Updates D in place per group (PdM "1", "2", or any other text), floored
// at 0, and returns it. `samplingRate` is AiFeedRate, the feed period in
// milliseconds: under "2" and the other texts each message lowers D by its
// factor times the period in days (AiFeedRate / 1000 / secondsPerDay), so
// a healthy group reaches 0 after about DTNM days of messages.
std::vector<double>& calcDaysTilNextMaintenance(const std::vector<double>& H, double elapsed,
                                                double secondsPerDay,
                                                const std::vector<double>& nominalDays,
                                                const std::vector<std::string>& algorithm,
                                                std::vector<double>& D, double samplingRate,
                                                const std::vector<double>& rDT);

// (H + K) * RLnom - (now - RL_Start_Time) / 86400 per group; no floor.
std::vector<double> calc_RL(const std::vector<double>& H, const std::vector<double>& nominalLifeTime,
                            const std::vector<double>& remainingLifeNoise, double RL_Start_Time,
                            double now);

// The published form of D and RL: a value above its nominal becomes the
// nominal plus r/1000, r in [0, 1).
double published_value(double value, double nominal, double r);

}  // namespace Analyra
