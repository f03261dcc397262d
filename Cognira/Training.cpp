/*
 * Accumulates per-channel statistics and per-group matrices cycle by cycle, then solves them into
 * models and limits. The step with counter 0 sizes and clears the state, so it has to come before
 * all others; the solve only reads that state and can be repeated. A last scan of the result names
 * the channel behind a value that is not finite, before anything is written.
 */
#include "Training.h"

#include <cmath>
#include <utility>

#include "Logging_Core/Logger.h"
#include "NumberText.h"

namespace Cognira {

namespace training {
namespace {

// A window whose norm is not above this adds nothing to P or B, which keeps the division by the
// norm away from zero.
constexpr float kNormFloor = 1e-8f;
// Added every cycle, even for an empty window, so the diagonal of P grows by about 0.0001 per
// cycle.
constexpr float kRidge = 1e-4f;
// Moves both limits outward, so a channel that never changed does not get limits equal to its
// value, as long as the value is small enough for a 32-bit float to register the step.
constexpr float kLimitMargin = 1e-5f;

}  // namespace
}  // namespace training

std::uint64_t group_matrix_bytes(std::uint64_t members, std::uint64_t hDim) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(-1);
  // Beyond 2^24 window values the square alone passes every bound.
  if (members == 0 || hDim == 0) return 0;
  // Each factor is tested before the product, so the multiplication sees at most 2^24 times 2^24
  // and cannot wrap in 64 bits.
  if (members > (1u << 24) || hDim > (1u << 24) || members * hDim > (1u << 24)) return kMax;
  const std::uint64_t sf = members * hDim;
  // For 20 members and 10 samples sf is 200: 4 × (6 × 40000 + 4 × 200 × 20) = 1024000 bytes.
  return 4u * (6u * sf * sf + 4u * sf * members);
}

Trainer::Trainer(const RunTables& tables) : t_(tables) {}

void Trainer::step(int counter, const Vector& values, const std::vector<Vector>& groupedData,
                   const std::vector<Vector>& prev_groupedData) {
  const std::size_t groups = t_.ctable.size();
  if (counter == 0) {
    bl_stats_.clear();
    // Maximum, minimum and mean all start at the first sample, with a deviation of 0.
    for (float v : values) bl_stats_.push_back({v, v, v, 0.0f});
    feature_.assign(groups, {});
    P_.assign(groups, {});
    B_.assign(groups, {});
    for (std::size_t g = 0; g < groups; ++g) {
      const std::size_t sf = t_.sf(g);
      feature_[g].assign(sf, 0.0f);
      P_[g].assign(sf, Vector(sf, 0.0f));
      B_[g].assign(t_.ctable[g].size(), Vector(sf, 0.0f));
    }
  }
  dropped_.assign(values.size(), false);
  if (counter >= 2) {
    // At counter 2 this is 3, because the first sample stands in for the skipped second. With 10
    // first and 16 now, the mean is (2 × 10 + 16) / 3 = 12 and the deviation sqrt((0 + 1.5 × 16) /
    // 2), about 3.46, the sample deviation of 10, 10, 16.
    const float n = static_cast<float>(counter + 1);
    for (std::size_t c = 0; c < values.size(); ++c) {
      Vector& st = bl_stats_[c];
      const float v = values[c];
      const float mean = ((n - 1.0f) * st[2] + v) / n;
      const float d = mean - v;
      const float deviation =
          std::sqrt(((n - 2.0f) * (st[3] * st[3]) + n / (n - 1.0f) * (d * d)) / (n - 1.0f));
      // Tested before any of the four values is stored, so a dropped reading leaves them
      // untouched. One such value in the mean would otherwise spoil every later cycle.
      if (!std::isfinite(mean) || !std::isfinite(deviation)) {
        dropped_[c] = true;
        continue;
      }
      if (v > st[0]) st[0] = v;
      if (v < st[1]) st[1] = v;
      st[3] = deviation;
      st[2] = mean;
    }
    // The window takes the previous cycle's samples while the targets below are the current ones,
    // so the model relates a value to its past. Until counter 2 the window is all zeros and only
    // the ridge is added.
    for (std::size_t g = 0; g < groups; ++g) updateBuff(feature_[g], prev_groupedData[g]);
  }
  for (std::size_t g = 0; g < groups; ++g) {
    const Vector& f = feature_[g];
    Matrix& P = P_[g];
    const std::size_t sf = f.size();
    const float s = norm1D(f);
    Vector u;
    // Also false when the norm is not a number. The vector u then stays empty, and the same test
    // guards its use for B below.
    if (s > training::kNormFloor) {
      const float inv_s = 1.0f / s;
      u.resize(sf);
      for (std::size_t i = 0; i < sf; ++i) u[i] = f[i] * inv_s;
      for (std::size_t i = 0; i < sf; ++i) {
        float* row = P[i].data();
        const float ui = u[i];
        for (std::size_t j = 0; j < sf; ++j) row[j] += ui * u[j];
      }
    }
    for (std::size_t i = 0; i < sf; ++i) P[i][i] += training::kRidge;
    if (s > training::kNormFloor) {
      for (std::size_t j = 0; j < t_.ctable[g].size(); ++j) {
        // Target and window are divided by the same norm, so large windows do not outweigh small
        // ones and the coefficients still apply to undivided samples.
        const float ys = groupedData[g][j] / s;
        Vector& row = B_[g][j];
        for (std::size_t i = 0; i < sf; ++i) row[i] += u[i] * ys;
      }
    }
  }
}

GroupModel Trainer::solve_group(const Matrix& P, const Matrix& B, std::size_t m,
                                const SolvePause& pause) {
  GroupModel out;
  out.P = P;
  const std::size_t sf = P.size();
  out.BMat = T2D(B);
  if (out.BMat.empty()) out.BMat.assign(sf, Vector(m, 0.0f));
  // The working blocks are kept for the thread's life, as the inverse's are:
  // at a large window each is a mapping of its own that a fresh allocation
  // would fault in anew at every solve.
  thread_local FlatMatrix A, factor, solved;  // solved: the inverse, or the accumulated matrix when singular
  flat_into(P, sf, A);
  if (positive_test(A, factor, pause) == 1) {
    inverse(A, solved, pause);
  } else {
    out.singular = true;
    // Hands the accumulated matrix over without copying. A may hold anything afterwards, since the
    // next call fills it again from its own P.
    std::swap(solved, A);
  }
  // The row copy back into P, paused per row.
  for (std::size_t i = 0; i < sf; ++i) pause();
  // A transposed B of another length than P's side is summed over the
  // shorter length, with its message, by the row form.
  const std::size_t k = out.BMat.empty() ? 0 : out.BMat[0].size();
  bool even = out.BMat.size() == sf;
  for (const Vector& row : out.BMat) even = even && row.size() == k;
  // Multiplies whatever solved holds: the inverse gives the model, the accumulated matrix gives
  // Smodel_singular.
  auto times_bmat = [&] {
    return even ? rows_of(product(solved, flat(out.BMat, k))) : mul2D2D(rows_of(solved), out.BMat);
  };
  if (!out.singular) {
    out.model = times_bmat();
  } else {
    Matrix lu = P;
    out.det = fastDet(lu);
    out.Smodel_singular = times_bmat();
    out.model = eyeL(static_cast<int>(sf), static_cast<int>(m));
  }
  return out;
}

TrainingResult Trainer::solve(const SolvePause& pause) const {
  TrainingResult r;
  if (t_.isBuildModel == 2) {
    for (std::size_t c = 0; c < bl_stats_.size(); ++c) {
      const Vector& st = bl_stats_[c];
      const float sigma = t_.algPar[c][2];
      // With a maximum of 12, a deviation of 2 and a SigmaWarn of 4 the upper limit is 12 + 8 +
      // 0.00001.
      r.bound_limit.push_back({st[0] + sigma * st[3] + training::kLimitMargin,
                               st[1] - sigma * st[3] - training::kLimitMargin});
    }
  }
  for (std::size_t g = 0; g < P_.size(); ++g) {
    r.groups.push_back(solve_group(P_[g], B_[g], t_.ctable[g].size(), pause));
  }
  return r;
}

namespace training {
namespace {

// Scans row by row and reports the first hit; an empty matrix gives nothing, as with
// Smodel_singular of a group that passed the test.
std::optional<std::size_t> bad_cell(const Matrix& m, bool by_column) {
  for (std::size_t r = 0; r < m.size(); ++r) {
    for (std::size_t c = 0; c < m[r].size(); ++c) {
      if (!std::isfinite(m[r][c])) return by_column ? c : r;
    }
  }
  return std::nullopt;
}

}  // namespace
}  // namespace training

std::optional<std::string> first_non_finite(const TrainingResult& result, const RunTables& t) {
  for (std::size_t c = 0; c < result.bound_limit.size(); ++c) {
    for (float v : result.bound_limit[c]) {
      if (!std::isfinite(v)) return "channel " + t.channelNames[c] + " (bound_limit)";
    }
  }
  for (std::size_t g = 0; g < result.groups.size() && g < t.ctable.size(); ++g) {
    const GroupModel& gm = result.groups[g];
    const std::size_t m = t.ctable[g].size();
    if (m == 0) continue;
    const std::string id = std::to_string(t.groupPool[g]);
    // A column of a model holds one channel; a row of P one window place,
    // and the window holds the group's samples one after the other.
    const std::pair<const Matrix*, std::string> files[] = {
        {&gm.model, "model_"}, {&gm.BMat, "BMat_"}, {&gm.Smodel_singular, "Smodel_singular_"}, {&gm.P, "P_"}};
    for (const auto& [matrix, name] : files) {
      const bool by_column = name != "P_";
      if (auto at = training::bad_cell(*matrix, by_column)) {
        // With three members, row 7 of P is window place 7, which belongs to member 7 % 3 = 1.
        const std::size_t member = by_column ? *at : *at % m;
        if (member < m) return "channel " + t.grouped_channelName[g][member] + " (" + name + id + ")";
        return "group " + id + " (" + name + id + ")";
      }
    }
  }
  return std::nullopt;
}

}  // namespace Cognira
