#pragma once
// The two records of one channel group: ROOTCAUSE_GLOBAL, the library's
// running state, and ROOTCAUSE_LOCAL, the eight model arrays. Both own
// their memory and are value-initialised (all zeros).
//
// Layout of the model arrays, K = channels of the group, T = types:
//   signature       rows t*K + c, each kMaxOfWavePeriod (30) floats wide
//   signatureInfo   one length per type
//   stats           rows t*K + c of two floats (E_RC_MEAN, E_RC_STD)
//   waves           [K][kMaxOfWaveCycleRows][kMaxOfWavePeriod] floats
//   wavesInfo       kMaxOfWaveCycleRows lengths
//   meta            one wave count per type
//   length          stored waves, number of types
//   classification  type index (-1 unknown), confidence

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Limits.h"

namespace Analyra::Signature {

struct ROOTCAUSE_GLOBAL {
  int32_t clusterLimit = 0;      // types below which unknown cycles are kept and clustered
  float aiFeedRate = 0.0f;       // feed period in seconds
  int32_t maxIndexDistance = 0;  // least half-width of the DTW band, in samples
  float threshold = 0.0f;        // acceptance factor of the clustering, at least 1
  bool initRCFlag = false;       // set by a successful initRootCause
  int32_t intTotalChannels = 0;
  int32_t trainCounter = 0;        // rows of the current training period
  int32_t trainPeriodCounter = 0;  // training periods completed
  // [channel][row]
  std::array<std::array<float, kMaxOfPeriodLen>, kMaxNofChannels> previousCycle{};
  std::array<std::array<float, kMaxOfPeriodLen>, kMaxNofChannels> currentCycle{};
  int32_t inferPeriod = 0;  // kept for the record's shape; unused
  int32_t inferCounter = 0; // rows of the current inference cycle
  bool clusterAnalysisFlag = false;
  int32_t cyclePeriod = 0;  // rows of a training period
  // A value that was not finite spoilt the current cycle (training: period):
  // its remaining rows are dropped up to its end.
  bool refusedCycle = false;
};

struct ROOTCAUSE_LOCAL {
  std::vector<float> signature;
  std::vector<int32_t> signatureInfo;
  std::vector<float> stats;
  std::vector<float> waves;
  std::vector<int32_t> wavesInfo;
  std::vector<int32_t> meta;
  std::array<int32_t, 2> length{};
  std::array<float, 2> classification{};
};

// Offsets into the flat model arrays.
constexpr std::size_t sigOffset(int t, int c, int channels) {
  return (static_cast<std::size_t>(t) * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)) *
         kMaxOfWavePeriod;
}
constexpr std::size_t statsOffset(int t, int c, int channels) {
  return (static_cast<std::size_t>(t) * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)) * 2;
}
constexpr std::size_t waveOffset(int c, int w) {
  return (static_cast<std::size_t>(c) * kMaxOfWaveCycleRows + static_cast<std::size_t>(w)) * kMaxOfWavePeriod;
}

// The model arrays of a group of `channels` channels with room for
// `clusterLimit` types, every value zero. Negative counts give empty arrays.
ROOTCAUSE_LOCAL makeRootCauseLocal(int channels, int clusterLimit);

// One zeroed running-state record on the heap (it is about 20 KB).
std::unique_ptr<ROOTCAUSE_GLOBAL> getRootCausePoint();

// m rows, row i with n[i] zeros (a negative length gives an empty row).
std::vector<std::vector<float>> allocVariable2D(std::span<const int32_t> n);

// The stored number of types below which unknown cycles are clustered.
int32_t quorVex_RC_GetClusterLimit(const ROOTCAUSE_GLOBAL& rcVariable);

}  // namespace Analyra::Signature
