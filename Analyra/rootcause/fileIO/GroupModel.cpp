/*
 * Turns the stored CSV files of one group into the signature library's arrays and refuses the
 * whole group at the first inconsistency. The loader lists the type folders, matches them with
 * their meta rows, copies signature and statistics type by type, and then copies the waves channel
 * by channel. A type's position in the folder listing is its index in the arrays, the wave counts
 * and metaE, so these steps must share one list of names. Limits are checked before the copies
 * that depend on them.
 */
#include "rootcause/fileIO/GroupModel.h"

#include <algorithm>

#include "Logging_Core/OutsideText.h"

#include "rootcause/fileIO/Listing.h"
#include "rootcause/fileIO/Readers.h"
#include "rootcause/fileIO/StoreCsv.h"

namespace Analyra::fileIO {

namespace group_model {
namespace {

using Signature::kMaxOfWaveCycleRows;
using Signature::kMaxOfWavePeriod;

// The reason names files, and so folder names read from the disk: its
// control characters are escaped for the log line it becomes.
Support::Error refuse(int gid, const std::string& why) {
  return Support::Error::failure("root-cause group " + std::to_string(gid) + " refused: " + Logger::outside_text(why));
}

// Checks go from the whole file to its rows: parsing, emptiness, row count against K, then the
// width of each row, both limits included. The copy loops in loadGroupModel index the result
// without further tests, so they depend on exactly K rows and on these widths.
Support::Result<FloatRows> readTypeFile(const fs::path& file, int K, int minWidth, int maxWidth, int gid) {
  auto rows = readCsvFile(file.string(), true);
  if (!rows) return refuse(gid, rows.error().text);
  auto values = toFloatRows(rows.value(), file.string());
  if (!values) return refuse(gid, values.error().text);
  // An empty file is a write cut short or a disk that was full, not a
  // change of the group's channels.
  if (values.value().empty()) return refuse(gid, file.string() + " is empty; the group must be trained again");
  if (values.value().size() != static_cast<std::size_t>(K))
    return refuse(gid, file.string() + " has " + std::to_string(values.value().size()) + " rows for " +
                           std::to_string(K) + " channels; the group's channels changed, it must be trained again");
  for (const auto& row : values.value()) {
    if (row.size() < static_cast<std::size_t>(minWidth) || row.size() > static_cast<std::size_t>(maxWidth))
      return refuse(gid, file.string() + " holds a row of " + std::to_string(row.size()) + " values");
  }
  return values;
}

}  // namespace
}  // namespace group_model

Support::Result<GroupModel> loadGroupModel(const fs::path& root, int gid, const std::vector<int32_t>& channelList,
                                           int clusterLimit) {
  const int K = static_cast<int>(channelList.size());
  // Both numbers size the arrays, so they are settled before the disk is read or anything is
  // allocated.
  if (K < 1 || K > Signature::kMaxNofChannels) return group_model::refuse(gid, std::to_string(K) + " channels");
  if (clusterLimit < 1) return group_model::refuse(gid, "cluster limit " + std::to_string(clusterLimit));
  auto names = typeFolders(root, gid);
  if (!names) return group_model::refuse(gid, names.error().text);
  // The listing puts "Normal" first, so looking at the front is enough, and Normal ends up as
  // index 0. The empty test must come first, since front() needs an element.
  if (names.value().empty() || names.value().front() != "Normal")
    return group_model::refuse(
        gid, typesDir(root, gid).string() + " holds no complete Normal type; the group must be trained again");
  if (names.value().size() > static_cast<std::size_t>(clusterLimit))
    return group_model::refuse(gid, typesDir(root, gid).string() + " holds " + std::to_string(names.value().size()) +
                           " types, more than the cluster limit of " + std::to_string(clusterLimit));
  auto meta = readMetaRows(root, gid, names.value());
  if (!meta) return group_model::refuse(gid, meta.error().text);
  // Types and meta rows are joined by position alone; a missing or extra row would give the types
  // after it another type's count and texts.
  if (meta.value().metaE.size() != names.value().size())
    return group_model::refuse(gid, "every type needs exactly one meta row (" +
                                        std::to_string(meta.value().metaE.size()) + " rows for " +
                                        std::to_string(names.value().size()) + " types)");

  GroupModel model;
  model.arrays = Signature::makeRootCauseLocal(K, clusterLimit);
  model.numSigs = static_cast<int>(names.value().size());
  auto& a = model.arrays;
  for (int t = 0; t < model.numSigs; ++t) {
    const fs::path dir = typesDir(root, gid) / names.value()[static_cast<std::size_t>(t)];
    auto sig = group_model::readTypeFile(dir / "signature.csv", K, 1, Signature::kMaxOfWavePeriod, gid);
    if (!sig) return sig.error();
    auto stats = group_model::readTypeFile(dir / "stats.csv", K, 2, 2, gid);
    if (!stats) return stats.error();
    for (int c = 0; c < K; ++c) {
      const auto& row = sig.value()[static_cast<std::size_t>(c)];
      // The copy writes the row's own length into the slot for type t and channel c. It has no
      // bound of its own: the width limit passed to readTypeFile keeps it within the period.
      std::copy(row.begin(), row.end(), a.signature.begin() + static_cast<std::ptrdiff_t>(Signature::sigOffset(t, c, K)));
      const auto& s = stats.value()[static_cast<std::size_t>(c)];
      // Both elements exist because readTypeFile was called with 2 as smallest and largest width.
      // The first is the mean, the second the deviation.
      a.stats[Signature::statsOffset(t, c, K)] = s[0];
      a.stats[Signature::statsOffset(t, c, K) + 1] = s[1];
    }
    // The front row exists because K is at least 1 and the file was found to have K rows.
    a.signatureInfo[static_cast<std::size_t>(t)] = static_cast<int32_t>(sig.value().front().size());
    a.meta[static_cast<std::size_t>(t)] = meta.value().waveCounts[static_cast<std::size_t>(t)];
  }
  // The move has to wait until the loop above has read the wave counts; meta must not be used for
  // its rows after this.
  model.metaE = std::move(meta.value().metaE);

  auto waves = GetWaves(channelList, root, gid);
  if (!waves) return group_model::refuse(gid, waves.error().text);
  for (int c = 0; c < K; ++c) {
    const auto& rows = waves.value()[static_cast<std::size_t>(c)];
    // Wave files are numbered by channel position starting at 1, not by the value in channelList:
    // index 0 is named 1Data.csv. The path serves the messages below.
    const fs::path file = wavesDir(root, gid) / (std::to_string(c + 1) + "Data.csv");
    // Tested before the inner loop, because w is used directly as the slot number in the waves
    // array.
    if (rows.size() > static_cast<std::size_t>(Signature::kMaxOfWaveCycleRows))
      return group_model::refuse(gid, file.string() + " holds " + std::to_string(rows.size()) + " waves, more than " +
                             std::to_string(Signature::kMaxOfWaveCycleRows));
    for (std::size_t w = 0; w < rows.size(); ++w) {
      if (rows[w].size() > static_cast<std::size_t>(Signature::kMaxOfWavePeriod))
        return group_model::refuse(gid,
                                   file.string() + " holds a wave of " + std::to_string(rows[w].size()) + " values");
      std::copy(rows[w].begin(), rows[w].end(),
                a.waves.begin() + static_cast<std::ptrdiff_t>(Signature::waveOffset(c, static_cast<int>(w))));
      // One length per wave is kept for all channels, and channel 0 supplies it.
      if (c == 0) a.wavesInfo[w] = static_cast<int32_t>(rows[w].size());
    }
  }
  // If the first channel has 12 waves, 12 is stored as the count for the group, whatever the other
  // channels hold.
  a.length[Signature::E_RC_WAVEINFO_LEN] = static_cast<int32_t>(waves.value().front().size());
  a.length[Signature::E_RC_SINGATUREINFO_LEN] = model.numSigs;
  return model;
}

}  // namespace Analyra::fileIO
