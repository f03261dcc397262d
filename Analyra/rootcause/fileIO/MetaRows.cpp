/*
 * Keeps the text rows that describe a group's types in step with the engine's numbers: learned
 * wave counts go in, ignore flags and coefficients come out. UpdateMetaEInitial and GetIsIgnored
 * find a row by its position, which is the type index, while MarkAsCV and sortMEByID go by the ID
 * text in column 0. Row lengths are tested before a column is used, and a short row ends the call
 * with an error, except in sortMEByID, which needs only column 0 and takes an empty row as ID 0.
 */
#include "rootcause/fileIO/MetaRows.h"

#include <algorithm>
#include <cmath>

#include "Support_Core/NumberText.h"
#include "rootcause/fileIO/Listing.h"
#include "rootcause/fileIO/PacketValues.h"

namespace Analyra::fileIO {

MetaRow newMetaRow(const std::string& id, int32_t count, const std::string& name) {
  return {id, std::to_string(count), name, "", "0", "0", "1.0"};
}

Support::Status UpdateMetaEInitial(std::span<const int32_t> meta, MetaE& metaE, int length, bool skipModel) {
  if (skipModel) return {};
  if (length < 0 || static_cast<std::size_t>(length) > meta.size())
    return Support::Error::failure("UpdateMetaEInitial: " + std::to_string(length) + " types but " +
                                   std::to_string(meta.size()) + " wave counts");
  // Only appended rows draw on this counter: an empty `metaE` with `length` 3 gets the IDs "0",
  // "-1" and "-2".
  int nextTemporary = -1;
  for (int i = 0; i < length; ++i) {
    const auto idx = static_cast<std::size_t>(i);
    if (idx < metaE.size()) {
      if (metaE[idx].size() <= kMetaWaveCount)
        return Support::Error::failure("UpdateMetaEInitial: meta row " + std::to_string(i) + " has no WaveCount");
      metaE[idx][kMetaWaveCount] = std::to_string(meta[idx]);
    } else if (i == 0) {
      metaE.push_back(newMetaRow("0", meta[idx], "Normal"));
    } else {
      std::string id = std::to_string(nextTemporary--);
      std::string name = "Type ";
      name += id;
      metaE.push_back(newMetaRow(id, meta[idx], name));
    }
  }
  return {};
}

Support::Result<int> GetIsIgnored(float index, const MetaE& metaE) {
  if (index == -1.0f) return 0;
  // Negated so that NaN fails too. Past this test the cast drops the fraction, so 2.7 reads row 2.
  if (!(index >= 0.0f) || index >= static_cast<float>(metaE.size()))
    return Support::Error::failure("GetIsIgnored: no meta row for type index " + std::to_string(index));
  const MetaRow& row = metaE[static_cast<std::size_t>(index)];
  if (row.size() <= kMetaIsIgnored) return Support::Error::failure("GetIsIgnored: meta row without isignored");
  auto v = decimalValue(row[kMetaIsIgnored]);
  return v && *v >= INT32_MIN && *v <= INT32_MAX ? static_cast<int>(*v) : 0;
}

float statsCoeffValue(const std::string& text) {
  const auto v = Support::parse_f32(text);
  return v && std::isfinite(v.value()) ? v.value() : 0.0f;
}

Support::Result<std::vector<float>> GetStatsCoeffSlice(const MetaE& metaE) {
  std::vector<float> out;
  if (auto st = GetStatsCoeffSlice(metaE, out); !st) return st.error();
  return out;
}

Support::Status GetStatsCoeffSlice(const MetaE& metaE, std::vector<float>& out) {
  out.clear();
  out.reserve(metaE.size());
  for (std::size_t r = 0; r < metaE.size(); ++r) {
    if (metaE[r].size() <= kMetaStatsCoeff) {
      out.clear();
      return Support::Error::failure("GetStatsCoeffSlice: meta row " + std::to_string(r) + " without statsCoeff");
    }
    out.push_back(statsCoeffValue(metaE[r][kMetaStatsCoeff]));
  }
  return {};
}

Support::Status MarkAsCV(MetaE& metaE, std::span<const int64_t> ids, PacketList& packets) {
  // The whole table is checked before the first change, since an error halfway would leave some
  // types marked and others not.
  for (std::size_t r = 0; r < metaE.size(); ++r) {
    if (metaE[r].size() <= kMetaCloudVerified)
      return Support::Error::failure("MarkAsCV: meta row " + std::to_string(r) + " without CloudVerified");
  }
  // Compared as text with the plain decimal form: 7 matches "7" but not "07". A packet that is no
  // object reads as "" and matches nothing, so it never reaches the assignment by key below.
  auto listed = [&](const std::string& text) {
    return std::any_of(ids.begin(), ids.end(), [&](int64_t id) { return std::to_string(id) == text; });
  };
  for (auto& row : metaE) {
    if (listed(row[kMetaID])) row[kMetaCloudVerified].assign(1, '1');
  }
  for (auto& p : packets) {
    if (listed(InterToString(packetValue(p, "ID")))) p["CloudVerified"] = "1";
  }
  return {};
}

void sortMEByID(MetaE& me) {
  // Numeric, not textual, so "9" comes before "10", and negative temporary IDs come before "0".
  auto key = [](const MetaRow& row) { return row.empty() ? 0 : decimalValue(row[kMetaID]).value_or(0); };
  std::stable_sort(me.begin(), me.end(), [&](const MetaRow& a, const MetaRow& b) { return key(a) < key(b); });
}

}  // namespace Analyra::fileIO
