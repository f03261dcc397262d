/*
 * Drives the library's training, inference and clustering on one self-contained group, without a
 * worker around it. The constructor initialises the running state, rows or whole cycles then go
 * through the library's entry point, and the model arrays are updated in place, so each call
 * builds on the ones before. Tests can also write types and waves straight into the arrays and
 * read the results back.
 */
#pragma once
// One channel group as the root-cause worker holds it: the running state,
// model arrays sized exactly for the cluster limit and the coefficients,
// with helpers to feed rows and whole cycles and to set up types by hand.

#include <cstdint>
#include <vector>

#include "Clustering.h"
#include "Records.h"
#include "RootCause.h"

namespace SignatureTest {

using namespace Analyra::Signature;

// The order of the members matters: g must be declared before initStatus, whose initialiser fills
// g through initRootCause.
struct Group {
  ROOTCAUSE_GLOBAL g{};
  ROOTCAUSE_LOCAL l;
  std::vector<float> coeff;
  int K;
  int initStatus;

  Group(int channels, int period, int clusterLimit, int feedMs = 1000, float rcLevel = 5.0f)
      : l(makeRootCauseLocal(channels, clusterLimit)), coeff(static_cast<std::size_t>(clusterLimit), 1.0f),
        K(channels), initStatus(initRootCause(channels, period, clusterLimit, feedMs, rcLevel, g)) {}

  int row(const std::vector<float>& values, bool doTask, bool train) {
    return quorVex_RootCause(values, doTask, train, l.signature, l.signatureInfo, l.stats, l.waves, l.wavesInfo,
                             l.meta, l.length, l.classification, g, coeff);
  }

  // Feeds a cycle given per channel (all of one length); the status of the last row.
  int cycle(const std::vector<std::vector<float>>& channels, bool train = false) {
    int status = 0;
    const std::size_t n = channels.front().size();
    // Turns channels into rows: {{1, 2}, {3, 4}} is fed as {1, 3}, then {2, 4}. The first channel
    // sets the length, so no other may be shorter.
    for (std::size_t k = 0; k < n; ++k) {
      std::vector<float> r;
      for (const auto& ch : channels) r.push_back(ch[k]);
      status = row(r, k + 1 == n, train);
      // An inference cycle stops at the first refused row, so its doTask row is never sent.
      // Training goes on, because a spoilt period still has to receive all its rows to end in
      // step.
      if (!train && k + 1 < n && status != 0) return status;
    }
    return status;
  }
  int cycle1(const std::vector<float>& values) { return cycle({values}); }

  // The length and the wave count belong to the type, not the channel, so the last call for a type
  // decides them for all its channels. Nothing checks t, c or the waveform's length against the
  // arrays.
  void setType(int t, int c, const std::vector<float>& waveform, float mean, float sd, int waves = 1) {
    for (std::size_t k = 0; k < waveform.size(); ++k) l.signature[sigOffset(t, c, K) + k] = waveform[k];
    l.signatureInfo[static_cast<std::size_t>(t)] = static_cast<int32_t>(waveform.size());
    l.stats[statsOffset(t, c, K) + E_RC_MEAN] = mean;
    l.stats[statsOffset(t, c, K) + E_RC_STD] = sd;
    l.meta[static_cast<std::size_t>(t)] = waves;
    // The count only grows: setting type 2 first makes it 3, with types 0 and 1 still empty.
    if (l.length[E_RC_SINGATUREINFO_LEN] <= t) l.length[E_RC_SINGATUREINFO_LEN] = t + 1;
  }

  // Takes the wave before the channel, while waveOffset wants the channel first.
  void storeWave(int w, int c, const std::vector<float>& values) {
    for (std::size_t k = 0; k < values.size(); ++k) l.waves[waveOffset(c, w) + k] = values[k];
    l.wavesInfo[static_cast<std::size_t>(w)] = static_cast<int32_t>(values.size());
    if (l.length[E_RC_WAVEINFO_LEN] <= w) l.length[E_RC_WAVEINFO_LEN] = w + 1;
  }

  std::vector<float> signatureOf(int t, int c) const {
    const auto from = l.signature.begin() + static_cast<std::ptrdiff_t>(sigOffset(t, c, K));
    // The braces pick the iterator-pair constructor; the stored length must not be negative here.
    return {from, from + l.signatureInfo[static_cast<std::size_t>(t)]};
  }
  float mean(int t, int c) const { return l.stats[statsOffset(t, c, K) + E_RC_MEAN]; }
  float sd(int t, int c) const { return l.stats[statsOffset(t, c, K) + E_RC_STD]; }

  // Runs the clustering directly on the stored waves, with the settings initialisation derived, so
  // initStatus should be 0 first.
  int cluster() {
    return clusterAnalysis(K, l.length, l.wavesInfo, l.waves, l.signature, l.signatureInfo, l.stats, l.meta,
                           g.maxIndexDistance, g.aiFeedRate, g.threshold, g.clusterLimit);
  }
};

}  // namespace SignatureTest
