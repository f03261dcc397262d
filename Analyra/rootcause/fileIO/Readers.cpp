/*
 * Reads a group's type folders and waves into memory, and answers which types and channels a group
 * has. Each file passes through readCsvFile; numeric files then go through toFloatRows, while meta
 * rows stay text and are checked against the name of their folder. The group-wide readers take
 * their folder order from typeFolders, so the model rows and meta rows of one group line up by
 * position as long as its folders do not change between the calls. The first error ends a read and
 * no partial result is returned, but a wave file that is absent counts as a channel without waves.
 */
#include "rootcause/fileIO/Readers.h"

#include <algorithm>

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "rootcause/fileIO/StoreCsv.h"

namespace Analyra::fileIO {

namespace readers {
namespace {

Support::Result<FloatRows> readFloats(const fs::path& file, bool sameWidth) {
  auto rows = readCsvFile(file.string(), sameWidth);
  if (!rows) return rows.error();
  return toFloatRows(rows.value(), file.string());
}

}  // namespace
}  // namespace readers

// The rows are joined without a mark between types, so a caller can find type i, channel c at row
// i*K + c only while each file holds K rows. Widths are compared within one file, so two types may
// have signatures of different lengths.
Support::Result<FloatRows> GetModelInfo(const fs::path& root, const std::string& fileName, int rcGroupID) {
  auto names = typeFolders(root, rcGroupID);
  if (!names) return names.error();
  FloatRows out;
  for (const auto& name : names.value()) {
    auto rows = readers::readFloats(typesDir(root, rcGroupID) / name / fileName, true);
    if (!rows) return rows.error();
    for (auto& r : rows.value()) out.push_back(std::move(r));
  }
  return out;
}

Support::Result<FloatRows> GetOneModelInfo(const fs::path& root, const std::string& fileName,
                                           const std::string& fileID, const std::string& groupID) {
  // Both strings become path components below, so they are checked before the path is built.
  if (!decimalValue(groupID) || !isTypeFolderName(fileID))
    return Support::Error::failure("GetOneModelInfo: group " + groupID + " / type " + fileID + " is not a type");
  const fs::path dir = root / "data" / "roots" / groupID / "types" / fileID;
  if (const auto linked = linkedTypeParts(dir); !linked.empty())
    return Support::Error::failure("GetOneModelInfo: " + Logger::outside_text(dir.string()) + ": " + linked.front() +
                                   " is a link, which the store never follows");
  return readers::readFloats(dir / fileName, true);
}

Support::Result<MetaInfo> GetMetaInfo(const fs::path& root, int rcGroupID) {
  auto names = typeFolders(root, rcGroupID);
  if (!names) return names.error();
  return readMetaRows(root, rcGroupID, names.value());
}

Support::Result<MetaInfo> metaRowsOf(std::vector<CsvRow> rows, const std::string& folder, const std::string& file) {
  MetaInfo out;
  for (auto& row : rows) {
    // Guards the reads of columns 0 and 1 below.
    if (row.size() < 2) return Support::Error::failure(file + ": a meta row of fewer than two fields");
    // The folder is named by the ID, so an ID of another spelling or of
    // another folder would make two names for one type.
    const std::string& id = row[kMetaID];
    // Folder "Normal" needs ID "0" and folder "7" needs exactly "7"; "07" fails there because the
    // comparison is of text.
    if (!typeIdValue(id) || id != (folder == "Normal" ? std::string("0") : folder))
      return Support::Error::failure(file + ": ID " + Logger::outside_text(id) +
                                     " is not the type ID its folder is named by");
    auto count = waveCountValue(row[kMetaWaveCount]);
    if (!count)
      return Support::Error::failure(file + ": WaveCount " + Logger::outside_text(row[kMetaWaveCount]) +
                                     " is not a whole number of waves");
    // Written as a negated comparison so that a NaN would be warned about too. A row too short to
    // have the column gets no warning.
    if (row.size() > kMetaStatsCoeff && !(statsCoeffValue(row[kMetaStatsCoeff]) > 0.0f))
      Logger::WarningLogger.Print(file + ": statsCoeff " + Logger::outside_text(row[kMetaStatsCoeff]) +
                                  " is not a number above 0: every cycle matched to type " + id +
                                  " will be refused");
    // The two lists grow together, so waveCounts[i] belongs to metaE[i]. The row is moved last
    // because id refers into it.
    out.waveCounts.push_back(*count);
    out.metaE.push_back(std::move(row));
  }
  return out;
}

Support::Result<MetaInfo> readMetaRows(const fs::path& root, int rcGroupID, const std::vector<std::string>& names) {
  MetaInfo out;
  for (const auto& name : names) {
    const fs::path file = typesDir(root, rcGroupID) / name / "meta.csv";
    auto rows = readCsvFile(file.string(), true);
    if (!rows) return rows.error();
    auto meta = metaRowsOf(std::move(rows.value()), name, file.string());
    if (!meta) return meta.error();
    for (auto& row : meta.value().metaE) out.metaE.push_back(std::move(row));
    for (int32_t count : meta.value().waveCounts) out.waveCounts.push_back(count);
  }
  return out;
}

Support::Result<FloatRows> getWavesHelper(const fs::path& file) { return readers::readFloats(file, false); }

Support::Result<std::vector<FloatRows>> GetWaves(const std::vector<int32_t>& channelList, const fs::path& root,
                                                 int rcGroupID) {
  std::vector<FloatRows> out(channelList.size());
  for (std::size_t k = 0; k < channelList.size(); ++k) {
    // The name comes from the position, not the ChanId: a list of 12 and 40 reads 1Data.csv and
    // 2Data.csv. Reordering the list would hand the waves to the wrong channels.
    const fs::path file = wavesDir(root, rcGroupID) / (std::to_string(k + 1) + "Data.csv");
    std::error_code ec;
    if (!fs::exists(file, ec)) continue;
    auto rows = getWavesHelper(file);
    if (!rows) return rows.error();
    out[k] = std::move(rows.value());
  }
  return out;
}

Support::Result<bool> RCIDinGroup(const fs::path& root, const std::string& g_id, const std::string& post_id) {
  if (!decimalValue(g_id)) return false;
  const fs::path dir = root / "data" / "roots" / g_id / "types";
  std::error_code ec;
  std::vector<fs::path> entries;
  // The error-code forms do not throw. A failure midway ends the loop, and the test below then
  // discards the partial list.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return false;
  // Directory order is unspecified; sorting makes it repeatable whether a match or a bad meta.csv
  // is met first.
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    // is_directory follows links, so links are ruled out before it is asked.
    if (!linkedTypeParts(entry).empty() || !fs::is_directory(entry, ec) || !missingTypeFiles(entry).empty()) continue;
    auto rows = readCsvFile((entry / "meta.csv").string(), false);
    if (!rows) return rows.error();
    if (rows.value().empty() || rows.value().front().empty())
      return Support::Error::failure((entry / "meta.csv").string() + ": no meta row");
    if (rows.value().front().front() == post_id) return true;
  }
  return false;
}

std::pair<int, std::vector<int32_t>> GetNumChannels(int group, const Config& conf) {
  std::vector<int32_t> ids;
  for (const auto& ch : conf.Channels) {
    if (ch.Group == group) ids.push_back(ch.ChanId);
  }
  // Sorting makes a channel's position independent of the configuration's order: ChanIds 40 and 12
  // give a count of 2 and the list 12, 40.
  std::sort(ids.begin(), ids.end());
  return {static_cast<int>(ids.size()), ids};
}

}  // namespace Analyra::fileIO
