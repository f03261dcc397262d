#include "RootCause.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <limits>

#include "Clustering.h"
#include "Dtw.h"
#include "RunningStats.h"

namespace Analyra::Signature {

namespace root_cause {
namespace {

// The bar a type's distance sum must fall below, and the sum of a length
// option that was not computed.
constexpr float kNoSum = 2000000000.0f;

using ChannelDistances = std::array<float, kMaxNofChannels>;

// The model arrays of one call, for the steps below.
struct Model {
  int32_t K;
  std::span<float> signature;
  std::span<int32_t> signatureInfo;
  std::span<float> stats;
  std::span<float> waves;
  std::span<int32_t> wavesInfo;
  std::span<int32_t> meta;
  std::span<int32_t, 2> length;

  std::span<float> sigRow(int32_t t, int32_t c, int32_t len) const {
    return signature.subspan(sigOffset(t, c, K), static_cast<std::size_t>(len));
  }
  float& mean(int32_t t, int32_t c) const { return stats[statsOffset(t, c, K) + E_RC_MEAN]; }
  float& sd(int32_t t, int32_t c) const { return stats[statsOffset(t, c, K) + E_RC_STD]; }
};

std::span<const float> cycleOf(const ROOTCAUSE_GLOBAL& g, int32_t c, int32_t n) {
  return std::span<const float>(g.currentCycle[static_cast<std::size_t>(c)]).first(static_cast<std::size_t>(n));
}

// Sets the whole cycle buffer to zeros. Only the group's channels and the
// rows of a cycle or a training period are ever written after the
// initialisation zeroed everything, so only they are cleared: the cost
// follows the group's size, not the buffer's.
void resetCycle(ROOTCAUSE_GLOBAL& g) {
  const auto rows = static_cast<std::size_t>(std::clamp(std::max(g.inferCounter, g.cyclePeriod), 0, kMaxOfPeriodLen));
  const auto channels = static_cast<std::size_t>(std::clamp(g.intTotalChannels, 0, kMaxNofChannels));
  g.inferCounter = 0;
  for (std::size_t c = 0; c < channels; ++c) std::fill_n(g.currentCycle[c].begin(), rows, 0.0f);
}

int32_t trainRow(std::span<const float> src, const Model& m, ROOTCAUSE_GLOBAL& g) {
  const int32_t K = m.K;
  const auto k = static_cast<std::size_t>(g.trainCounter);
  for (int32_t c = 0; c < K; ++c) {
    const auto ch = static_cast<std::size_t>(c);
    if (g.trainPeriodCounter == 0)
      m.signature[sigOffset(0, c, K) + k] = src[ch];
    else
      g.previousCycle[ch][k] = g.currentCycle[ch][k];
    g.currentCycle[ch][k] = src[ch];
  }
  if (++g.trainCounter != g.cyclePeriod) return E_RC_STATUS_SUCCESS;
  g.trainCounter = 0;
  if (g.trainPeriodCounter == 0) {
    g.trainPeriodCounter = 1;
    return E_RC_STATUS_SUCCESS;
  }
  // Window p, not p + 1: the first period never enters the mean waveform.
  const int32_t p = g.trainPeriodCounter;
  const int32_t len = g.cyclePeriod;
  for (int32_t c = 0; c < K; ++c) {
    const auto ch = static_cast<std::size_t>(c);
    const auto sig = m.sigRow(0, c, len);
    // The distance statistics are those of a period to the waveform as it
    // stood before it, the distance a cycle is classified by. (Between one
    // period and the one before they stay small on a slowly drifting
    // machine whose periods still lie far from their mean: normal cycles
    // then came out unknown.) Up to the third period it is the same.
    const float d = dtw(std::span<const float>(sig.data(), static_cast<std::size_t>(len)), cycleOf(g, c, len),
                        g.maxIndexDistance, g.aiFeedRate);
    for (int32_t i = 0; i < len; ++i) {
      const auto ki = static_cast<std::size_t>(i);
      sig[ki] = runningMean(g.currentCycle[ch][ki], sig[ki], p);
    }
    if (p == 1) {
      m.mean(0, c) = d;
    } else {
      m.mean(0, c) = runningMean(d, m.mean(0, c), p);
      m.sd(0, c) = recursiveSTD(m.mean(0, c), d, p, m.sd(0, c));
    }
  }
  m.signatureInfo[0] = len;
  m.meta[0] = p + 1;
  m.length[E_RC_WAVEINFO_LEN] = 0;
  m.length[E_RC_SINGATUREINFO_LEN] = 1;
  ++g.trainPeriodCounter;
  return E_RC_TRAIN_UPDATED;
}

// A row of a cycle or period that a value which is not finite spoilt. The
// spoilt stretch is dropped whole: in training the period's rows taken so
// far are undone (the previous period moves back from previousCycle, where
// the row copies put it) and the rows up to the period's end are counted
// but not used, so later periods keep their alignment with the cycles; in
// inference the rows gathered so far are dropped and the rows up to the
// row flagged doTask are not gathered. Every such row returns
// E_RC_VALUE_NOT_FINITE, the last one included, so that no classification
// is read for the dropped cycle.
int32_t dropSpoiltRow(ROOTCAUSE_GLOBAL& g, bool doTask, bool train) {
  if (train) {
    if (!g.refusedCycle && g.trainPeriodCounter > 0) {
      for (int32_t c = 0; c < g.intTotalChannels; ++c) {
        const auto ch = static_cast<std::size_t>(c);
        for (int32_t k = 0; k < g.trainCounter; ++k)
          g.currentCycle[ch][static_cast<std::size_t>(k)] = g.previousCycle[ch][static_cast<std::size_t>(k)];
      }
    }
    g.refusedCycle = true;
    if (++g.trainCounter >= g.cyclePeriod) {
      g.trainCounter = 0;
      g.refusedCycle = false;
    }
    return E_RC_VALUE_NOT_FINITE;
  }
  resetCycle(g);
  g.refusedCycle = !doTask;
  return E_RC_VALUE_NOT_FINITE;
}

// Folds the cycle (n rows) into young type b with window w + 1, using the
// kept distances of the chosen length option.
int32_t updateType(const Model& m, const ROOTCAUSE_GLOBAL& g, int32_t b, int32_t w, int32_t option, int32_t n,
                   const ChannelDistances& kept) {
  const int32_t L = m.signatureInfo[static_cast<std::size_t>(b)];
  const int32_t window = w + 1;
  if (n != L && option == E_RC_DIFFERENT_PEIOD_OPTION1) return E_RC_STATUS_SUCCESS;
  const bool fromStart = option == E_RC_REMOVE_FROM_LAST_VALUE_OPTION2;
  // Offsets of the shared stretch in the waveform and in the cycle.
  const int32_t sigFrom = (n < L && !fromStart) ? L - n : 0;
  const int32_t cycFrom = (n > L && !fromStart) ? n - L : 0;
  const int32_t span = std::min(n, L);
  for (int32_t c = 0; c < m.K; ++c) {
    const auto sig = m.sigRow(b, c, L);
    const auto cyc = cycleOf(g, c, n);
    for (int32_t k = 0; k < span; ++k) {
      float& s = sig[static_cast<std::size_t>(sigFrom + k)];
      s = runningMean(cyc[static_cast<std::size_t>(cycFrom + k)], s, window);
    }
    const float d = kept[static_cast<std::size_t>(c)];
    m.mean(b, c) = runningMean(d, m.mean(b, c), window);
    m.sd(b, c) = recursiveSTD(m.mean(b, c), d, window, m.sd(b, c));
  }
  m.meta[static_cast<std::size_t>(b)] = window;
  return E_RC_SIMPLECLASS_SIGNATURE_STATS_UPDATED;
}

int32_t storeWave(const Model& m, const ROOTCAUSE_GLOBAL& g, int32_t n) {
  const int32_t j = m.length[E_RC_WAVEINFO_LEN];
  if (j >= kMaxOfWaveCycleRows) return E_RC_WAVE_DATA_MEMORY_ERROR;
  for (int32_t c = 0; c < m.K; ++c) {
    const auto cyc = cycleOf(g, c, n);
    std::copy(cyc.begin(), cyc.end(), m.waves.begin() + static_cast<std::ptrdiff_t>(waveOffset(c, j)));
  }
  m.wavesInfo[static_cast<std::size_t>(j)] = n;
  m.length[E_RC_WAVEINFO_LEN] = j + 1;
  return E_RC_WAVE_UPDATED;
}

// An unknown cycle: [-1, 1.0], kept as a wave while clustering runs.
int32_t unknownCycle(const Model& m, const ROOTCAUSE_GLOBAL& g, int32_t n, std::span<float, 2> classification) {
  classification[E_RC_CLASSIFIATION] = -1.0f;
  classification[E_RC_CONFIDENCE] = 1.0f;
  // A cycle longer than a wave row is classified but not kept; the caller,
  // which knows the row count, reports it.
  if (!g.clusterAnalysisFlag || n > kMaxOfWavePeriod) return E_RC_STATUS_SUCCESS;
  return storeWave(m, g, n);
}

// Classifies the n rows in currentCycle against every type (steps of the
// last row before the clustering).
int32_t classify(const Model& m, const ROOTCAUSE_GLOBAL& g, int32_t n, std::span<float, 2> classification,
                 std::span<const float> statsCoeff) {
  const int32_t K = m.K;
  const int32_t types = m.length[E_RC_SINGATUREINFO_LEN];
  if (types == 0) return E_RC_INFOLENGH_NOT_ALLOCATED;

  float bestSum = kNoSum;
  int32_t b = -1;
  ChannelDistances kept{};
  // Whether `kept` holds distances of the cycle; a cycle too far from every
  // type for any sum to fall below the bar has none.
  bool measured = false;
  for (int32_t t = 0; t < types; ++t) {
    const int32_t L = m.signatureInfo[static_cast<std::size_t>(t)];
    ChannelDistances d;  // only the group's K channels are set and read
    float sum = 0.0f;
    for (int32_t c = 0; c < K; ++c) {
      d[static_cast<std::size_t>(c)] = dtw(m.sigRow(t, c, L), cycleOf(g, c, n), g.maxIndexDistance, g.aiFeedRate);
      sum += d[static_cast<std::size_t>(c)];
    }
    if (sum < bestSum) {
      bestSum = sum;
      b = t;
      std::copy_n(d.begin(), K, kept.begin());
      measured = true;
    }
  }
  if (b < 0) b = 0;  // nothing below the bar: the normal type, whose length options may still measure it

  const int32_t L = m.signatureInfo[static_cast<std::size_t>(b)];
  const int32_t delta = std::abs(n - L);
  int32_t option = E_RC_DIFFERENT_PEIOD_OPTION1;
  if (delta > 0 && delta <= samplesPerSecond(g.aiFeedRate)) {
    ChannelDistances d1, d2;  // the K channels, as d above
    float s1 = 0.0f, s2 = 0.0f;
    for (int32_t c = 0; c < K; ++c) {
      const auto ch = static_cast<std::size_t>(c);
      d1[ch] = clusterDTWOption(m.sigRow(b, c, L), cycleOf(g, c, n), g.maxIndexDistance, g.aiFeedRate,
                                E_RC_REMOVE_FROM_LAST_VALUE_OPTION2);
      d2[ch] = clusterDTWOption(m.sigRow(b, c, L), cycleOf(g, c, n), g.maxIndexDistance, g.aiFeedRate,
                                E_RC_REMOVE_FROM_FIRST_VALUE_OPTION3);
      s1 += d1[ch];
      s2 += d2[ch];
    }
    if (!(s1 > bestSum && s2 > bestSum)) {
      // A tie goes to the end-aligned option.
      if (s1 < s2) {
        option = E_RC_REMOVE_FROM_LAST_VALUE_OPTION2;
        std::copy_n(d1.begin(), K, kept.begin());
      } else {
        option = E_RC_REMOVE_FROM_FIRST_VALUE_OPTION3;
        std::copy_n(d2.begin(), K, kept.begin());
      }
      measured = true;
    }
  }

  // Far from every type (no distance sum below the bar, none by a length
  // option either): unknown. Its z-scores would be those of distances of 0,
  // which would call it the normal type with full confidence and fold it in.
  if (!measured) return unknownCycle(m, g, n, classification);

  if (static_cast<std::size_t>(b) >= statsCoeff.size()) return E_RC_STATS_COEFFICIENT_ERROR;
  const float q = statsCoeff[static_cast<std::size_t>(b)];
  if (!(q > 0.0f) || !std::isfinite(q)) return E_RC_STATS_COEFFICIENT_ERROR;
  float maxZ = 0.0f;
  float sumZ = 0.0f;
  for (int32_t c = 0; c < K; ++c) {
    const float d = kept[static_cast<std::size_t>(c)];
    const float mu = m.mean(b, c);
    const double denom = (static_cast<double>(m.sd(b, c)) + 1e-8) * static_cast<double>(q);
    const auto z1 = static_cast<float>(static_cast<double>(d - mu) / denom);
    const auto z2 = static_cast<float>(static_cast<double>(d - mu * q) / denom);
    const float z = q < 1.0f ? std::max(z1, z2) : std::min(z1, z2);
    maxZ = std::max(maxZ, z);
    sumZ += z;
  }
  const float averageZ = K > 0 ? sumZ / static_cast<float>(K) : 0.0f;

  if (isKnownCycle(maxZ, averageZ)) {
    const int32_t w = m.meta[static_cast<std::size_t>(b)];
    classification[E_RC_CLASSIFIATION] = static_cast<float>(b);
    classification[E_RC_CONFIDENCE] = cycleConfidence(averageZ, w);
    if (w < kMaxOfWaveCycleRows) return updateType(m, g, b, w, option, n, kept);
    return E_RC_STATUS_SUCCESS;  // a mature type no longer changes
  }
  return unknownCycle(m, g, n, classification);
}

// Drops the five oldest of 20 stored waves.
void dropOldestWaves(const Model& m) {
  constexpr int32_t kDrop = 5;
  for (int32_t w = kDrop; w < kMaxOfWaveCycleRows; ++w) {
    const int32_t len = std::clamp(m.wavesInfo[static_cast<std::size_t>(w)], 0, kMaxOfWavePeriod);
    for (int32_t c = 0; c < m.K; ++c) {
      float* to = &m.waves[waveOffset(c, w - kDrop)];
      const float* from = &m.waves[waveOffset(c, w)];
      std::copy_n(from, len, to);
      std::fill(to + len, to + kMaxOfWavePeriod, 0.0f);
    }
    m.wavesInfo[static_cast<std::size_t>(w - kDrop)] = m.wavesInfo[static_cast<std::size_t>(w)];
  }
  for (int32_t w = kMaxOfWaveCycleRows - kDrop; w < kMaxOfWaveCycleRows; ++w) {
    for (int32_t c = 0; c < m.K; ++c) std::fill_n(&m.waves[waveOffset(c, w)], kMaxOfWavePeriod, 0.0f);
    m.wavesInfo[static_cast<std::size_t>(w)] = 0;
  }
  m.length[E_RC_WAVEINFO_LEN] = kMaxOfWaveCycleRows - kDrop;
}

}  // namespace
}  // namespace root_cause

bool isKnownCycle(float maxZ, float averageZ) { return maxZ < 3.0f || (maxZ < 7.0f && averageZ < 2.0f); }

float cycleConfidence(float averageZ, int32_t w) {
  const auto e = static_cast<int32_t>((static_cast<int64_t>(w) + 1) / 20 + 1);
  const double ratio = std::pow(static_cast<double>(averageZ), e) / std::pow(3.0, e);
  const double conf = 0.5 + 0.5 * (1.0 - ratio);
  // The record promises 0 to 1; a negative averageZ with an even exponent
  // would go below 0.
  return static_cast<float>(std::clamp(conf, 0.0, 1.0));
}

int32_t initRootCause(int32_t totalNumOfChannels, int32_t cyclePeriod, int32_t clusterLimit, int32_t aiFeedRate,
                      float rcLevel, ROOTCAUSE_GLOBAL& rcVariable) {
  ROOTCAUSE_GLOBAL& g = rcVariable;
  g.initRCFlag = true;
  g.clusterAnalysisFlag = true;
  g.clusterLimit = clusterLimit;
  if (totalNumOfChannels > kMaxNofChannels || totalNumOfChannels < 0) {
    g.initRCFlag = false;
    return E_RC_EXCEED_MAX_OF_CHANNEL;
  }
  g.intTotalChannels = totalNumOfChannels;
  // A period below 1 would count training rows past the buffer.
  if (cyclePeriod > kMaxOfPeriodLen || cyclePeriod < 1) {
    g.initRCFlag = false;
    return E_RC_EXCEED_MAX_OF_TRAIN_PERIOD;
  }
  g.cyclePeriod = cyclePeriod;
  // Training writes the period into the normal waveform, which holds 30 values.
  if (cyclePeriod > kMaxOfWavePeriod) {
    g.initRCFlag = false;
    return E_RC_EXCEED_MAX_OF_WAVE_PERIOD;
  }
  g.threshold = rcLevel > 1.0f ? rcLevel : 1.0f;
  g.aiFeedRate = static_cast<float>(aiFeedRate) / 1000.0f;
  if (g.aiFeedRate == 0.0f) {
    g.initRCFlag = false;
    return E_RC_AI_FEED_RATE_COULD_NOT_ZERO;
  }
  g.maxIndexDistance = static_cast<int32_t>(std::ceil(3.0f / g.aiFeedRate));
  g.trainPeriodCounter = 0;
  g.trainCounter = 0;
  g.inferCounter = 0;
  g.refusedCycle = false;
  for (auto& row : g.previousCycle) row.fill(0.0f);
  for (auto& row : g.currentCycle) row.fill(0.0f);
  return E_RC_STATUS_SUCCESS;
}

int32_t quorVex_RootCause(std::span<const float> signalSource, bool doTask, bool train, std::span<float> signature,
                          std::span<int32_t> signatureInfo, std::span<float> stats, std::span<float> waves,
                          std::span<int32_t> wavesInfo, std::span<int32_t> meta, std::span<int32_t, 2> length,
                          std::span<float, 2> classification, ROOTCAUSE_GLOBAL& rcVariable,
                          std::span<const float> statsCoeff) {
  ROOTCAUSE_GLOBAL& g = rcVariable;
  if (!g.initRCFlag) return E_RC_NOT_INITIATED;
  const int32_t K = g.intTotalChannels;
  const root_cause::Model m{K, signature, signatureInfo, stats, waves, wavesInfo, meta, length};

  // The arrays must hold what `length` counts before anything reads them.
  std::size_t typeRoom = std::min(signatureInfo.size(), meta.size());
  if (K > 0) typeRoom = std::min({typeRoom, signature.size() / sigOffset(1, 0, K), stats.size() / statsOffset(1, 0, K)});
  const int32_t nWaves = length[E_RC_WAVEINFO_LEN];
  const int32_t nTypes = length[E_RC_SINGATUREINFO_LEN];
  if (nWaves < 0 || nWaves > kMaxOfWaveCycleRows || wavesInfo.size() < static_cast<std::size_t>(kMaxOfWaveCycleRows) ||
      waves.size() < waveOffset(K, 0))
    return E_RC_WAVE_DATA_MEMORY_ERROR;
  if (nTypes < 0 || static_cast<std::size_t>(nTypes) > typeRoom || (train && typeRoom < 1))
    return E_RC_INFOLENGH_NOT_ALLOCATED;

  for (int32_t w = 0; w < nWaves; ++w) {
    const int32_t len = wavesInfo[static_cast<std::size_t>(w)];
    if (len > kMaxOfWavePeriod || len < 0) return E_RC_EXCEED_MAX_OF_WAVE_PERIOD;
  }
  for (int32_t t = 0; t < nTypes; ++t) {
    const int32_t len = signatureInfo[static_cast<std::size_t>(t)];
    if (len > kMaxOfWavePeriod || len < 0) return E_RC_EXCEED_MAX_OF_WAVE_PERIOD;
  }
  g.clusterAnalysisFlag = g.clusterLimit > nTypes;
  if (signalSource.size() < static_cast<std::size_t>(K)) return E_RC_INFERENCE_PERIOD_ERROR;

  // A value that is no reading never reaches the buffers or the model.
  const auto row = signalSource.first(static_cast<std::size_t>(K));
  if (g.refusedCycle || !std::all_of(row.begin(), row.end(), [](float v) { return std::isfinite(v); }))
    return root_cause::dropSpoiltRow(g, doTask, train);

  if (train) return root_cause::trainRow(signalSource, m, g);

  if (g.inferCounter >= kMaxOfPeriodLen) {
    root_cause::resetCycle(g);
    return E_RC_INFERENCE_PERIOD_ERROR;
  }
  for (int32_t c = 0; c < K; ++c)
    g.currentCycle[static_cast<std::size_t>(c)][static_cast<std::size_t>(g.inferCounter)] =
        signalSource[static_cast<std::size_t>(c)];
  ++g.inferCounter;
  if (!doTask) return E_RC_STATUS_SUCCESS;

  int32_t status = root_cause::classify(m, g, g.inferCounter, classification, statsCoeff);
  // The cycle is spent whether or not it could be classified: leaving its
  // rows would make the next cycle append to them.
  root_cause::resetCycle(g);
  if (status < 0) return status;

  const int32_t stored = length[E_RC_WAVEINFO_LEN];
  if (stored != 0 && stored % 10 == 0 && status != E_RC_SIMPLECLASS_SIGNATURE_STATS_UPDATED && g.clusterAnalysisFlag) {
    status = clusterAnalysis(K, length, wavesInfo, waves, signature, signatureInfo, stats, meta, g.maxIndexDistance,
                             g.aiFeedRate, g.threshold, g.clusterLimit);
    if (status != E_RC_CLUSTER_SIGNATURE_AND_STATS_UPDATED && length[E_RC_WAVEINFO_LEN] == kMaxOfWaveCycleRows) {
      root_cause::dropOldestWaves(m);
      status = E_RC_WAVE_UPDATED;
    }
  }
  return status;
}

}  // namespace Analyra::Signature
