#include "Inference.h"

#include <cmath>

namespace Cognira {

namespace {

std::vector<Vector> zeros_like(const std::vector<std::vector<int>>& ctable) {
  std::vector<Vector> out;
  for (const auto& row : ctable) out.emplace_back(row.size(), 0.0f);
  return out;
}

}  // namespace

Inferencer::Inferencer(const RunTables& tables, std::vector<Matrix> models)
    : t_(tables), models_(std::move(models)) {
  L0_ = L1_ = sc_ = pe_ = em_ = ev_ = upper_ = lower_ = zeros_like(t_.ctable);
}

void Inferencer::start(const std::vector<Vector>& groupedData) {
  featureEx_.clear();
  for (std::size_t g = 0; g < t_.ctable.size(); ++g) featureEx_.emplace_back(t_.sf(g), 0.0f);
  L0_ = groupedData;
  L1_ = groupedData;
}

void Inferencer::band(float centre, float em, float ev, float sigma, float& upper, float& lower) {
  const float delta = std::fabs(em + sigma * std::sqrt(ev));
  upper = centre + delta;
  lower = centre - delta;
}

void Inferencer::clamp(float Umax, float Lmin, float& upper, float& lower) {
  const float span = 0.01f * (Umax - Lmin);
  if (upper > Umax) upper = Umax;
  if (lower > Umax) lower = Umax - span;
  if (lower < Lmin) lower = Lmin;
  if (upper < Lmin) upper = Lmin + span;
}

void Inferencer::bands(int counter, const std::vector<Vector>& groupedData,
                       const std::vector<Vector>& prev_groupedData, const Matrix* limits) {
  for (std::size_t g = 0; g < t_.ctable.size(); ++g) {
    updateBuff(featureEx_[g], counter == 1 ? groupedData[g] : prev_groupedData[g]);
    for (std::size_t m = 0; m < t_.ctable[g].size(); ++m) {
      const auto ci = static_cast<std::size_t>(t_.ctable[g][m]);
      band(L1_[g][m], em_[g][m], ev_[g][m], t_.algPar[ci][2], upper_[g][m], lower_[g][m]);
      if (limits != nullptr && ci < limits->size() && (*limits)[ci].size() >= 2) {
        clamp((*limits)[ci][0], (*limits)[ci][1], upper_[g][m], lower_[g][m]);
      }
    }
  }
}

void Inferencer::update(const std::vector<Vector>& groupedData) {
  for (std::size_t g = 0; g < t_.ctable.size(); ++g) {
    const std::size_t members = t_.ctable[g].size();
    for (std::size_t m = 0; m < members; ++m) sc_[g][m] = groupedData[g][m] - L0_[g][m];
    L0_[g] = pred1(models_[g], featureEx_[g]);
    for (std::size_t m = 0; m < members; ++m) {
      const auto ci = static_cast<std::size_t>(t_.ctable[g][m]);
      const float g0 = t_.algPar[ci][0];
      const float g1 = t_.algPar[ci][1];
      pe_[g][m] = groupedData[g][m] - L1_[g][m];
      L1_[g][m] = L0_[g][m] + sc_[g][m];
      em_[g][m] = em_[g][m] * g0 + (1.0f - g0) * pe_[g][m];
      const float d = pe_[g][m] - em_[g][m];
      ev_[g][m] = (1.0f - g1) * ev_[g][m] + g1 * (d * d);
    }
  }
}

}  // namespace Cognira
