/*
 * Moves a group's model between the library's flat arrays and a per-type copy whose entries can be
 * added and removed freely. copyOfArrays unpacks the types, add, remove and keepListedRows edit
 * them, and arraysOfCopy packs the result into fresh arrays. The copy holds five parallel lists,
 * so each edit must touch all of them at the same position. Waves are not part of the copy and
 * pass straight from the old arrays to the new.
 */
#include "rootcause/TableCopy.h"

#include <algorithm>

namespace Analyra::rootcause {

namespace Sig = Signature;

void TableCopy::add(std::string id, fileIO::FloatTable signature, fileIO::FloatTable statistics, int32_t count) {
  // Measured before the table is moved away below; the first channel's row gives the length for
  // the whole type.
  const auto len = signature.empty() ? 0 : static_cast<int32_t>(signature.front().size());
  ids.push_back(std::move(id));
  sig.push_back(std::move(signature));
  stats.push_back(std::move(statistics));
  meta.push_back(count);
  sigInfo.push_back(len);
}

// `t` must be a valid position, as erasing past the end is undefined.
void TableCopy::remove(std::size_t t) {
  const auto at = static_cast<std::ptrdiff_t>(t);
  ids.erase(ids.begin() + at);
  sig.erase(sig.begin() + at);
  stats.erase(stats.begin() + at);
  meta.erase(meta.begin() + at);
  sigInfo.erase(sigInfo.begin() + at);
}

// `metaIDs` needs at least `types` entries in array order. The stored length is clamped so that a
// bad one cannot read beyond a channel's slot.
TableCopy copyOfArrays(const Sig::ROOTCAUSE_LOCAL& a, int types, int K, const std::vector<std::string>& metaIDs) {
  TableCopy copy;
  for (int t = 0; t < types; ++t) {
    const auto ti = static_cast<std::size_t>(t);
    const auto len = static_cast<std::size_t>(std::clamp<int32_t>(a.signatureInfo[ti], 0, Sig::kMaxOfWavePeriod));
    fileIO::FloatTable sig, stats;
    for (int c = 0; c < K; ++c) {
      const auto s = a.signature.begin() + static_cast<std::ptrdiff_t>(Sig::sigOffset(t, c, K));
      sig.emplace_back(s, s + static_cast<std::ptrdiff_t>(len));
      const std::size_t b = Sig::statsOffset(t, c, K);
      stats.push_back({a.stats[b], a.stats[b + 1]});
    }
    copy.ids.push_back(metaIDs[ti]);
    copy.sig.push_back(std::move(sig));
    copy.stats.push_back(std::move(stats));
    copy.meta.push_back(a.meta[ti]);
    copy.sigInfo.push_back(static_cast<int32_t>(len));
  }
  return copy;
}

// Walks both lists once, so `metaIDs` must follow the order of the copy. With A, B, C in the copy
// and A, C listed, B is dropped and 1 returned. After a removal `t` stays, because the next type
// has moved into its place.
std::size_t keepListedRows(TableCopy& copy, const std::vector<std::string>& metaIDs) {
  std::size_t dropped = 0, next = 0;
  for (std::size_t t = 0; t < copy.ids.size();) {
    if (next < metaIDs.size() && metaIDs[next] == copy.ids[t]) {
      ++next;
      ++t;
      continue;
    }
    copy.remove(t);
    ++dropped;
  }
  return dropped;
}

// Types beyond `clusterLimit` are left out, and unused slots stay zero. `old` is emptied at the
// end, so its waves have one owner.
Sig::ROOTCAUSE_LOCAL arraysOfCopy(const TableCopy& copy, int K, int clusterLimit, Sig::ROOTCAUSE_LOCAL&& old) {
  const auto k = static_cast<std::size_t>(std::max(K, 0));
  const auto slots = static_cast<std::size_t>(std::max(clusterLimit, 0));
  Sig::ROOTCAUSE_LOCAL a;
  a.signature.assign(slots * k * Sig::kMaxOfWavePeriod, 0.0f);
  a.signatureInfo.assign(slots, 0);
  a.stats.assign(slots * k * 2, 0.0f);
  a.meta.assign(slots, 0);
  a.waves = std::move(old.waves);
  a.wavesInfo = std::move(old.wavesInfo);
  a.length = old.length;
  a.classification = old.classification;
  const int types = std::min<int>(copy.numSigs(), static_cast<int>(slots));
  for (int t = 0; t < types; ++t) {
    const auto ti = static_cast<std::size_t>(t);
    for (int c = 0; c < K && static_cast<std::size_t>(c) < copy.sig[ti].size(); ++c) {
      const auto& row = copy.sig[ti][static_cast<std::size_t>(c)];
      const auto n = std::min<std::size_t>(row.size(), Sig::kMaxOfWavePeriod);
      std::copy_n(row.begin(), n, a.signature.begin() + static_cast<std::ptrdiff_t>(Sig::sigOffset(t, c, K)));
      const auto& st = copy.stats[ti][static_cast<std::size_t>(c)];
      const std::size_t b = Sig::statsOffset(t, c, K);
      if (st.size() >= 2) {
        a.stats[b] = st[0];
        a.stats[b + 1] = st[1];
      }
    }
    a.signatureInfo[ti] = std::clamp<int32_t>(copy.sigInfo[ti], 0, Sig::kMaxOfWavePeriod);
    a.meta[ti] = copy.meta[ti];
  }
  // Overwrites the count carried over from `old` with the number of types actually packed.
  a.length[Sig::E_RC_SINGATUREINFO_LEN] = types;
  old = Sig::ROOTCAUSE_LOCAL{};
  return a;
}

}  // namespace Analyra::rootcause
