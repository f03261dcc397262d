/*
 * Turns the out-of-band sums of channel groups into a load ratio, a health score, days to
 * maintenance and a remaining life. update_load yields rD, raw_score maps it to a score, and
 * damp_score joins that with the previous score; the two forecasts then build on a score. The
 * functions keep no state of their own: LoadState and the days vector belong to the caller and are
 * changed in place. Parameters must pass validate_service first, since the divisions rely on its
 * limits.
 */
#include "HealthModel.h"

#include <cmath>
#include <set>

namespace Analyra {

Support::Status validate_group(const GroupParams& p) {
  const std::string who = "Health group " + std::to_string(p.GroupID) + ": ";
  // The negated form also refuses NaN, for which every comparison is false; "< 1" would let it
  // through.
  if (!(p.Hysteresis >= 1)) return Support::Error::failure(who + "Hysteresis must be at least 1");
  if (!(p.Hysteresis2 >= 1)) return Support::Error::failure(who + "Hysteresis2 must be at least 1");
  if (!(p.Aging > 0)) return Support::Error::failure(who + "Aging must be above 0");
  // Memory below 1 keeps 1 - Memory above 0, the divisor of the starting B.
  if (!(p.Memory >= 0 && p.Memory < 1)) return Support::Error::failure(who + "Memory must lie in [0, 1)");
  if (!std::isfinite(p.Noise) || !std::isfinite(p.Intensity) || !std::isfinite(p.K)) {
    return Support::Error::failure(who + "Noise, Intensity and K must be finite numbers");
  }
  // A negative nominal would be published as days to maintenance or as a
  // remaining life the group never had.
  if (!(p.DTNM >= 0)) return Support::Error::failure(who + "DTNM must not be negative");
  if (!(p.RLnom >= 0)) return Support::Error::failure(who + "Advanced.RL must not be negative");
  if (p.channels < 1) return Support::Error::failure(who + "no channel is configured for the group");
  return {};
}

Support::Status validate_service(const std::vector<GroupParams>& groups) {
  if (groups.empty()) return Support::Error::failure("no health group configured");
  std::set<std::int32_t> ids;
  for (const auto& g : groups) {
    if (auto st = validate_group(g); !st) return st;
    // insert reports false in second when the id is already in the set.
    if (!ids.insert(g.GroupID).second) {
      return Support::Error::failure("Health group " + std::to_string(g.GroupID) + " is configured twice");
    }
  }
  return {};
}

LoadState initial_load(const GroupParams& p) {
  LoadState s;
  // With 4 channels and Memory 0.75, B is 16, and the update 4 + 16 * 0.75 gives 16 again.
  s.B = p.channels / (1 - p.Memory);
  return s;
}

bool update_load(LoadState& s, double red, double cpg, const GroupParams& p) {
  bool clamped = false;
  s.preA = s.A;
  s.tempA = red + s.A * p.Memory;
  if (s.preA > s.tempA) {
    // Example: A = 10, red = 2, Memory = 0.5 give tempA = 7; with Hysteresis2 = 3 the load falls
    // by 1 to 9. A rise is taken over whole.
    s.A = s.preA - (s.preA - s.tempA) / p.Hysteresis2;
    // With A at or above 0 and Hysteresis2 at least 1, the result lies between tempA and preA, so
    // only a negative red can lead here.
    if (s.A < 0) {
      s.A = 0;
      clamped = true;
    }
  } else {
    s.A = s.tempA;
  }
  s.B = cpg + s.B * p.Memory;
  // Keeps rD at or below 1.
  if (s.A > s.B) s.A = s.B;
  // B decays to 0 for a group that never appears in the band messages.
  s.rD = s.B == 0 ? 0 : s.A / s.B;
  return clamped;
}

double raw_score(double rD, double noise, double aging) {
  // Outside this band the exponential goes both ways. With Noise 0.3 and Aging 0.1, rD = 0.4 gives
  // about 0.37, but rD = 0 gives about 20, which damp_score later slows and caps.
  if (noise / 3 < rD && rD <= noise) return 1;
  return std::exp(-(rD - noise) / aging);
}

std::vector<double> calcHealthScore(const std::vector<double>& rD, const std::vector<double>& noise,
                                    const std::vector<double>& T) {
  std::vector<double> out(rD.size());
  // noise and T need at least as many entries as rD; nothing checks it.
  for (std::size_t i = 0; i < rD.size(); ++i) out[i] = raw_score(rD[i], noise[i], T[i]);
  return out;
}

double damp_score(double previous, double raw, double hysteresis) {
  // From 0.4 to a raw 1.0 with hysteresis 3, the score rises to 0.6.
  double h = raw > previous ? previous + (raw - previous) / hysteresis : raw;
  return h > 1 ? 1 : h;
}

std::vector<double>& calcDaysTilNextMaintenance(const std::vector<double>& H, double elapsed,
                                                double secondsPerDay,
                                                const std::vector<double>& nominalDays,
                                                const std::vector<std::string>& algorithm,
                                                std::vector<double>& D, double samplingRate,
                                                const std::vector<double>& rDT) {
  const double days = elapsed / secondsPerDay;
  // One message stands for one feed period: AiFeedRate is in milliseconds.
  const double step = samplingRate / kMillisecondsPerSecond / secondsPerDay;
  // algorithm sets the number of groups; the other vectors must be at least as long. Outside "1",
  // D must still hold the value of the previous call.
  for (std::size_t i = 0; i < algorithm.size(); ++i) {
    if (algorithm[i] == "1") {
      D[i] = H[i] * nominalDays[i] - days;
      // Below 0 the plain countdown takes over: H = 0.5, 100 nominal days and 60 elapsed give -10,
      // so D becomes 40.
      if (D[i] < 0) D[i] = nominalDays[i] - days;
    } else if (algorithm[i] == "2") {
      // Full health costs one feed period per message, a score of 0 costs two.
      D[i] = D[i] - (2 - H[i]) * step;
    } else {
      D[i] = D[i] - (1 + rDT[i]) * step;
    }
    if (D[i] < 0) D[i] = 0;
  }
  return D;
}

std::vector<double> calc_RL(const std::vector<double>& H, const std::vector<double>& nominalLifeTime,
                            const std::vector<double>& remainingLifeNoise, double RL_Start_Time,
                            double now) {
  const double passed = (now - RL_Start_Time) / 86400;
  std::vector<double> out(H.size());
  for (std::size_t i = 0; i < H.size(); ++i) {
    // A score of 0.8, an addend of 0.1, a nominal 1000 and 30 days passed give 870.
    out[i] = (H[i] + remainingLifeNoise[i]) * nominalLifeTime[i] - passed;
  }
  return out;
}

double published_value(double value, double nominal, double r) {
  // With nominal 100 and r = 0.5, a value of 120 becomes 100.0005; a value equal to the nominal
  // stays as it is.
  return value > nominal ? nominal + r / 1000 : value;
}

}  // namespace Analyra
