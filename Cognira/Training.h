#pragma once
// The training accumulation and the end-of-training solve, in 32-bit floats
// and in the fixed operation order (the stored models depend on every low
// bit). Pure: the run writes the files and the logs from the result.
//
// Per group g with m channels and window length sf = m × hDim:
//   P (sf × sf) += u uᵀ with u the window over its norm, then the ridge
//   0.0001 on the diagonal, every cycle; B (m × sf) row j += u × (y_j / s).
// Per channel: [max, min, running mean, running deviation] from the third
// cycle on (with the first sample counted twice, the second never). A
// reading that would make a channel's statistics not finite is left out of
// them (dropped()): the deviation squares the distance to the mean.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MatrixOps.h"
#include "Tables.h"

namespace Cognira {

// The bound on the memory of the engine's matrices, the training's and the
// models'. The settings that size them (SplitCounter, the channels per
// group) are refused at start beyond it.
inline constexpr std::uint64_t kMaxMatrixBytes = 128u * 1024u * 1024u;

// The bytes that the matrices of one group of `members` channels over a
// window of `hDim` samples take at most (sf = members x hDim): the
// accumulated P and the solve's copies of it (six sf x sf), B, its
// transpose and the models (four sf x m), all in 32-bit floats. Saturates
// at the largest value instead of overflowing.
std::uint64_t group_matrix_bytes(std::uint64_t members, std::uint64_t hDim);

// What the solve produces for one group.
struct GroupModel {
  Matrix P;        // the accumulated matrix before inversion (P_<gid>)
  Matrix model;    // sf × m (model_<gid>)
  Matrix BMat;     // Bᵀ, sf × m (BMat_<gid>)
  bool singular = false;  // P failed the positive-definiteness test
  Matrix Smodel_singular; // P × Bᵀ, only when singular
  float det = 0;          // LU determinant of P, only when singular
};

struct TrainingResult {
  std::vector<GroupModel> groups;  // groupPool order
  Matrix bound_limit;              // channelDim × 2, only with isBuildModel 2
};

class Trainer {
 public:
  explicit Trainer(const RunTables& tables);

  // One training cycle. `values` holds this cycle's value of every channel
  // by channel index; `groupedData` / `prev_groupedData` the samples of this
  // and the previous cycle per group position and member.
  void step(int counter, const Vector& values, const std::vector<Vector>& groupedData,
            const std::vector<Vector>& prev_groupedData);

  // The solve of the last cycle: bound limits (bounded mode), then per group
  // the positive-definiteness test, the inverse and the model, or for a
  // failing group the determinant, P × Bᵀ and the fall-back model.
  TrainingResult solve(const SolvePause& pause) const;

  // By channel index: the last step left the channel's reading out of its
  // statistics because they would not have been finite.
  const std::vector<bool>& dropped() const { return dropped_; }

  const Matrix& bl_stats() const { return bl_stats_; }
  const std::vector<Matrix>& P() const { return P_; }
  const std::vector<Matrix>& B() const { return B_; }
  const std::vector<Vector>& feature() const { return feature_; }

  // The solve of one group from its accumulated matrices: P square (sf ×
  // sf), B of m rows of sf values (also the entry for tests of the
  // singular path). Works on flat copies; its results are those of the
  // element-by-element steps on lists of rows, bit for bit.
  static GroupModel solve_group(const Matrix& P, const Matrix& B, std::size_t m,
                                const SolvePause& pause);

 private:
  const RunTables& t_;
  Matrix bl_stats_;
  std::vector<Vector> feature_;
  std::vector<Matrix> P_;
  std::vector<Matrix> B_;
  std::vector<bool> dropped_;
};

// Where a solve produced a value that is not finite: the channel it belongs
// to and the file it would have gone to ("channel flow (model_1)"); nothing
// when every bound and coefficient is finite. Such a result must not be
// written.
std::optional<std::string> first_non_finite(const TrainingResult& result, const RunTables& tables);

}  // namespace Cognira
