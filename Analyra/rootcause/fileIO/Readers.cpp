#include "rootcause/fileIO/Readers.h"

#include <algorithm>

#include "rootcause/fileIO/StoreCsv.h"

namespace Analyra::fileIO {

namespace {

Support::Result<FloatRows> readFloats(const fs::path& file, bool sameWidth) {
  auto rows = readCsvFile(file.string(), sameWidth);
  if (!rows) return rows.error();
  return toFloatRows(rows.value(), file.string());
}

}  // namespace

Support::Result<FloatRows> GetModelInfo(const fs::path& root, const std::string& fileName, int rcGroupID) {
  auto names = IOReadDir(typesDir(root, rcGroupID));
  if (!names) return names.error();
  FloatRows out;
  for (const auto& name : names.value()) {
    auto rows = readFloats(typesDir(root, rcGroupID) / name / fileName, true);
    if (!rows) return rows.error();
    for (auto& r : rows.value()) out.push_back(std::move(r));
  }
  return out;
}

Support::Result<FloatRows> GetOneModelInfo(const fs::path& root, const std::string& fileName,
                                           const std::string& fileID, const std::string& groupID) {
  if (!decimalValue(groupID) || !isTypeFolderName(fileID))
    return Support::Error::failure("GetOneModelInfo: group " + groupID + " / type " + fileID + " is not a type");
  return readFloats(root / "data" / "roots" / groupID / "types" / fileID / fileName, true);
}

Support::Result<MetaInfo> GetMetaInfo(const fs::path& root, int rcGroupID) {
  auto names = IOReadDir(typesDir(root, rcGroupID));
  if (!names) return names.error();
  MetaInfo out;
  for (const auto& name : names.value()) {
    const fs::path file = typesDir(root, rcGroupID) / name / "meta.csv";
    auto rows = readCsvFile(file.string(), true);
    if (!rows) return rows.error();
    for (auto& row : rows.value()) {
      if (row.size() < 2) return Support::Error::failure(file.string() + ": a meta row of fewer than two fields");
      auto count = decimalValue(row[kMetaWaveCount]);
      if (!count || *count < INT32_MIN || *count > INT32_MAX)
        return Support::Error::failure(file.string() + ": WaveCount " + row[kMetaWaveCount] + " is not an integer");
      out.waveCounts.push_back(static_cast<int32_t>(*count));
      out.metaE.push_back(std::move(row));
    }
  }
  return out;
}

Support::Result<FloatRows> getWavesHelper(const fs::path& file) { return readFloats(file, false); }

Support::Result<std::vector<FloatRows>> GetWaves(const std::vector<int32_t>& channelList, const fs::path& root,
                                                 int rcGroupID) {
  std::vector<FloatRows> out(channelList.size());
  for (std::size_t k = 0; k < channelList.size(); ++k) {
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
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return false;
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    if (!fs::is_directory(entry, ec)) continue;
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
  std::sort(ids.begin(), ids.end());
  return {static_cast<int>(ids.size()), ids};
}

}  // namespace Analyra::fileIO
