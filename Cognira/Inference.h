#pragma once
// The inference arithmetic of one run, in 32-bit floats: the one-step
// prediction of every channel from its group's window, the self-correction,
// the error statistics and the band around the corrected prediction. Pure:
// the run reads the model files and publishes the bands.
//
// A cycle runs bands() (the band of this cycle, from the statistics as they
// stood after the previous cycle), then the publication, then update().
//
// Two kinds of channel keep their state through a cycle: a stale one
// (marked in `hold`: its value is frozen, not a reading) and one whose
// update would not be finite (a reading far beyond its model's range: the
// update of that cycle is dropped, so no single reading can leave an
// infinity or a NaN in the running statistics). A group whose channels are
// all held keeps its window too.

#include <array>
#include <vector>

#include "MatrixOps.h"
#include "Tables.h"

namespace Cognira {

class Inferencer {
 public:
  // `models`: one sf × m matrix per group position (shapes checked by the
  // caller when reading them).
  Inferencer(const RunTables& tables, std::vector<Matrix> models);

  // First cycle: zero windows, both predictions set to this cycle's sample.
  void start(const std::vector<Vector>& groupedData);

  // Later cycles: shifts every window (this cycle's sample on the second
  // cycle, the previous one afterwards) and sets upper and lower. With
  // `limits` (channelDim rows of [Umax, Lmin]) the band is kept inside the
  // channel's own limits.
  // `hold`, when given, marks per group position and member the channels
  // that keep their state.
  void bands(int counter, const std::vector<Vector>& groupedData,
             const std::vector<Vector>& prev_groupedData, const Matrix* limits,
             const std::vector<std::vector<bool>>* hold = nullptr);

  // After the publication: self-correction, new prediction, error and its
  // running mean and variance, for every channel not held.
  void update(const std::vector<Vector>& groupedData,
              const std::vector<std::vector<bool>>* hold = nullptr);

  // Per group position and member: the last update() dropped the channel's
  // update because it would not have been finite.
  const std::vector<std::vector<bool>>& dropped() const { return dropped_; }

  const std::vector<Vector>& upper() const { return upper_; }
  const std::vector<Vector>& lower() const { return lower_; }
  const std::vector<Vector>& layer1() const { return L1_; }
  const std::vector<Vector>& error_mean() const { return em_; }
  const std::vector<Vector>& error_var() const { return ev_; }

  // The band rule for one channel: half-width |em + σ·√ev| around the
  // centre (a negative sum would put the upper bound under the lower).
  static void band(float centre, float em, float ev, float sigma, float& upper, float& lower);
  // The limit rules, in order, strict comparisons.
  static void clamp(float Umax, float Lmin, float& upper, float& lower);

 private:
  const RunTables& t_;
  std::vector<Matrix> models_;
  std::vector<Vector> featureEx_;
  std::vector<Vector> L0_, L1_, sc_, pe_, em_, ev_, upper_, lower_;
  std::vector<std::vector<bool>> dropped_;
};

}  // namespace Cognira
