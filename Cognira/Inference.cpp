/*
 * Keeps a running prediction, error mean and error variance per channel, and derives an upper and
 * lower band from them. Tables are indexed by group and member, and ctable maps each pair to the
 * channel's row in algPar and the limits. start() must come first because it sizes the feature
 * buffers; in a cycle, bands() feeds those buffers and uses the state left by the last update(),
 * which then predicts from them.
 */
#include "Inference.h"

#include <cmath>

namespace Cognira {

namespace inference {
namespace {

std::vector<Vector> zeros_like(const std::vector<std::vector<int>>& ctable) {
  std::vector<Vector> out;
  for (const auto& row : ctable) out.emplace_back(row.size(), 0.0f);
  return out;
}

bool held(const std::vector<std::vector<bool>>* hold, std::size_t g, std::size_t m) {
  return hold != nullptr && (*hold)[g][m];
}

// An empty group does not count as held.
bool all_held(const std::vector<std::vector<bool>>* hold, std::size_t g) {
  if (hold == nullptr || (*hold)[g].empty()) return false;
  for (bool h : (*hold)[g]) {
    if (!h) return false;
  }
  return true;
}

}  // namespace
}  // namespace inference

Inferencer::Inferencer(const RunTables& tables, std::vector<Matrix> models)
    : t_(tables), models_(std::move(models)) {
  L0_ = L1_ = sc_ = pe_ = em_ = ev_ = upper_ = lower_ = inference::zeros_like(t_.ctable);
  for (const auto& row : t_.ctable) dropped_.emplace_back(row.size(), false);
}

// Only the buffers, L0_ and L1_ are set here; em_ and ev_ keep their values. On a new object these
// are zero, so the first bands have no width.
void Inferencer::start(const std::vector<Vector>& groupedData) {
  featureEx_.clear();
  for (std::size_t g = 0; g < t_.ctable.size(); ++g) featureEx_.emplace_back(t_.sf(g), 0.0f);
  L0_ = groupedData;
  L1_ = groupedData;
}

// The absolute value keeps upper from falling below lower when em is strongly negative: em -5, ev
// 4 and sigma 2 give a delta of 1.
void Inferencer::band(float centre, float em, float ev, float sigma, float& upper, float& lower) {
  const float delta = std::fabs(em + sigma * std::sqrt(ev));
  upper = centre + delta;
  lower = centre - delta;
}

// A band wholly outside the limits becomes a sliver at the nearer edge: with limits 10 and 0, a
// band of 12 to 11 becomes 10 to 9.9.
void Inferencer::clamp(float Umax, float Lmin, float& upper, float& lower) {
  const float span = 0.01f * (Umax - Lmin);
  if (upper > Umax) upper = Umax;
  if (lower > Umax) lower = Umax - span;
  if (lower < Lmin) lower = Lmin;
  if (upper < Lmin) upper = Lmin + span;
}

void Inferencer::bands(int counter, const std::vector<Vector>& groupedData,
                       const std::vector<Vector>& prev_groupedData, const Matrix* limits,
                       const std::vector<std::vector<bool>>* hold) {
  for (std::size_t g = 0; g < t_.ctable.size(); ++g) {
    // A partly held group still feeds its buffer, since its other members need the prediction. The
    // first cycle has no previous sample and uses the current one.
    if (!inference::all_held(hold, g)) updateBuff(featureEx_[g], counter == 1 ? groupedData[g] : prev_groupedData[g]);
    for (std::size_t m = 0; m < t_.ctable[g].size(); ++m) {
      const auto ci = static_cast<std::size_t>(t_.ctable[g][m]);
      band(L1_[g][m], em_[g][m], ev_[g][m], t_.algPar[ci][2], upper_[g][m], lower_[g][m]);
      if (limits != nullptr && ci < limits->size() && (*limits)[ci].size() >= 2) {
        clamp((*limits)[ci][0], (*limits)[ci][1], upper_[g][m], lower_[g][m]);
      }
    }
  }
}

void Inferencer::update(const std::vector<Vector>& groupedData,
                        const std::vector<std::vector<bool>>* hold) {
  for (std::size_t g = 0; g < t_.ctable.size(); ++g) {
    const std::size_t members = t_.ctable[g].size();
    dropped_[g].assign(members, false);
    if (inference::all_held(hold, g)) continue;
    const Vector L0 = pred1(models_[g], featureEx_[g]);
    for (std::size_t m = 0; m < members; ++m) {
      if (inference::held(hold, g, m)) continue;
      const auto ci = static_cast<std::size_t>(t_.ctable[g][m]);
      const float g0 = t_.algPar[ci][0];
      const float g1 = t_.algPar[ci][1];
      const float y = groupedData[g][m];
      // The new state of the channel, in the order of the written formulas;
      // it replaces the old one only when all of it is finite.
      const float sc = y - L0_[g][m];
      const float pe = y - L1_[g][m];
      // The new prediction is shifted by the error of the last one: reading 10 against an old
      // prediction of 9 gives sc 1, so a new prediction of 11 centres the next band on 12.
      const float L1 = L0[m] + sc;
      const float em = em_[g][m] * g0 + (1.0f - g0) * pe;
      const float d = pe - em;
      // Here g1 weighs the new square, whereas g0 above weighs the old mean.
      const float ev = (1.0f - g1) * ev_[g][m] + g1 * (d * d);
      if (!(std::isfinite(L0[m]) && std::isfinite(sc) && std::isfinite(pe) && std::isfinite(L1) &&
            std::isfinite(em) && std::isfinite(ev))) {
        // A NaN let into em_ or ev_ would stay in every later average, so the channel keeps its
        // whole old state.
        dropped_[g][m] = true;
        continue;
      }
      sc_[g][m] = sc;
      L0_[g][m] = L0[m];
      pe_[g][m] = pe;
      L1_[g][m] = L1;
      em_[g][m] = em;
      ev_[g][m] = ev;
    }
  }
}

}  // namespace Cognira
