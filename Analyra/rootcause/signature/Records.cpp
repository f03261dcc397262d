/*
 * Allocates the model arrays at full capacity up front, so that training, classification and
 * clustering can fill them in place by offset.
 */
#include "Records.h"

#include <algorithm>

namespace Analyra::Signature {

ROOTCAUSE_LOCAL makeRootCauseLocal(int channels, int clusterLimit) {
  // Clamped before the cast, since a negative int would become a huge size_t.
  const std::size_t k = static_cast<std::size_t>(std::max(channels, 0));
  const std::size_t t = static_cast<std::size_t>(std::max(clusterLimit, 0));
  ROOTCAUSE_LOCAL l;
  l.signature.assign(t * k * kMaxOfWavePeriod, 0.0f);
  l.signatureInfo.assign(t, 0);
  l.stats.assign(t * k * 2, 0.0f);
  // No type factor: 2 channels take 2 * 20 * 30 = 1200 floats whatever the limit.
  l.waves.assign(k * kMaxOfWaveCycleRows * kMaxOfWavePeriod, 0.0f);
  l.wavesInfo.assign(kMaxOfWaveCycleRows, 0);
  l.meta.assign(t, 0);
  return l;
}

std::unique_ptr<ROOTCAUSE_GLOBAL> getRootCausePoint() { return std::make_unique<ROOTCAUSE_GLOBAL>(); }

std::vector<std::vector<float>> allocVariable2D(std::span<const int32_t> n) {
  std::vector<std::vector<float>> rows;
  rows.reserve(n.size());
  // The clamp precedes the cast here too.
  for (int32_t len : n) rows.emplace_back(static_cast<std::size_t>(std::max(len, 0)), 0.0f);
  return rows;
}

int32_t quorVex_RC_GetClusterLimit(const ROOTCAUSE_GLOBAL& rcVariable) { return rcVariable.clusterLimit; }

}  // namespace Analyra::Signature
