/*
 * Writes a trained group's flat arrays and meta rows out as one folder per type plus one wave file
 * per channel, and appends result lines to two kinds of log. For a new type the order is
 * WriteSigGo and WriteStatsGo, then WriteMetaGo, which checks that their files are in place;
 * RemoveUnlistedTypeFolders comes last. Row i of the meta rows must describe type i of the arrays,
 * since typeFolderOf picks the folder by that index. Each model file is rendered in full before it
 * is replaced, but a call that fails partway leaves the files it has already replaced.
 */
#include "rootcause/fileIO/Writers.h"

#include <algorithm>
#include <cmath>

#include "Logging_Core/OutsideText.h"
#include "Support_Core/FileWrite.h"
#include "rootcause/signature/Records.h"

namespace Analyra::fileIO {

// Atomic because one worker sets it while others read it. It is a single flag for all groups, not
// one per group.
std::atomic<bool> integrationStopFlag{false};

namespace writers {
namespace {

Support::Status checkShape(int numSigs, int numChannels, std::size_t rowsAvailable, std::size_t rowWidth,
                           const char* who) {
  // The signs are checked first because a negative count cast to size_t below would become huge.
  if (numSigs < 0 || numChannels < 1)
    return Support::Error::failure(std::string(who) + ": bad type or channel count");
  // rowsAvailable counts array elements, not rows: 3 types on 2 channels with a width of 2 need
  // 12. The casts make the product size_t rather than int.
  if (static_cast<std::size_t>(numSigs) * static_cast<std::size_t>(numChannels) * rowWidth > rowsAvailable)
    return Support::Error::failure(std::string(who) + ": more types than the arrays hold");
  return {};
}

// The store's text of a model value. A value that is not finite (training
// on readings so large that their distances overflow) is refused: written,
// it would keep the whole group from loading.
Support::Status appendValue(CsvRow& row, float value, const char* who, const std::string& what) {
  if (!std::isfinite(value))
    return Support::Error::failure(std::string(who) + ": " + what + " holds a value that is not finite; not written");
  row.push_back(format4(value));
  return {};
}

}  // namespace
}  // namespace writers

Support::Status replaceFile(const fs::path& file, const std::string& content) {
  return Support::replace_whole(Support::in_working_root(file.string()), content, 0666);
}

Support::Status encrypt_N_write(const std::vector<CsvRow>& data, const fs::path& fileName) {
  std::string content;
  // All rows are rendered before the file is touched. Empty data gives empty content, which still
  // replaces the old file.
  for (const auto& row : data) content += csvRow(row);
  return replaceFile(fileName, content);
}

Support::Result<fs::path> typeFolderOf(const fs::path& root, int gid, const MetaE& metaE, std::size_t i) {
  // Type 0 is decided by its index alone, so it works even when there are no meta rows.
  if (i == 0) return typesDir(root, gid) / "Normal";
  if (i >= metaE.size() || metaE[i].empty())
    return Support::Error::failure("no meta row for type index " + std::to_string(i));
  const std::string& id = metaE[i][kMetaID];
  if (!typeIdValue(id))
    return Support::Error::failure("meta row " + std::to_string(i) + ": " + Logger::outside_text(id) +
                                   " is not a type ID");
  return typeDir(root, gid, id);
}

Support::Status WriteSigGo(const fs::path& root, std::span<const float> sig, std::span<const int32_t> sigInfo,
                           int numSigs, int numChannels, int rcGroupID, bool skipModel, const MetaE& metaE) {
  using Signature::kMaxOfWavePeriod;
  // A skipped write reports success, so the caller cannot tell it from one that was made.
  if (skipModel) return {};
  if (auto st = writers::checkShape(numSigs, numChannels, sig.size(), kMaxOfWavePeriod, "WriteSigGo"); !st) return st;
  if (static_cast<std::size_t>(numSigs) > sigInfo.size())
    return Support::Error::failure("WriteSigGo: no signature length for every type");
  for (int i = 0; i < numSigs; ++i) {
    auto dir = typeFolderOf(root, rcGroupID, metaE, static_cast<std::size_t>(i));
    if (!dir) return dir.error();
    if (auto st = CheckDir(dir.value()); !st) return st;
    // One length serves all channels of the type, which gives the file rows of equal width, as
    // GetModelInfo and GetOneModelInfo require.
    const int len = sigInfo[static_cast<std::size_t>(i)];
    if (len < 0 || len > kMaxOfWavePeriod)
      return Support::Error::failure("WriteSigGo: signature length " + std::to_string(len) + " of type " +
                                     std::to_string(i));
    std::vector<CsvRow> rows;
    for (int c = 0; c < numChannels; ++c) {
      // Each type and channel has a fixed slot of kMaxOfWavePeriod values, of which only the first
      // len are written. With 2 channels, type 1 on channel 0 is slot 2.
      const std::size_t base = Signature::sigOffset(i, c, numChannels);
      CsvRow row;
      for (int k = 0; k < len; ++k) {
        if (auto st = writers::appendValue(row, sig[base + static_cast<std::size_t>(k)], "WriteSigGo",
                                  "the signature of type " + std::to_string(i) + " on channel " + std::to_string(c));
            !st)
          return st;
      }
      rows.push_back(std::move(row));
    }
    // Reached only when every channel's values were finite. An error at type i leaves the types
    // before it already rewritten.
    if (auto st = encrypt_N_write(rows, dir.value() / "signature.csv"); !st) return st;
  }
  return {};
}

Support::Status WriteStatsGo(const fs::path& root, std::span<const float> stats, int numSigs, int numChannels,
                             int rcGroupID, bool skipModel, const MetaE& metaE) {
  if (skipModel) return {};
  if (auto st = writers::checkShape(numSigs, numChannels, stats.size(), 2, "WriteStatsGo"); !st) return st;
  for (int i = 0; i < numSigs; ++i) {
    auto dir = typeFolderOf(root, rcGroupID, metaE, static_cast<std::size_t>(i));
    if (!dir) return dir.error();
    if (auto st = CheckDir(dir.value()); !st) return st;
    std::vector<CsvRow> rows;
    for (int c = 0; c < numChannels; ++c) {
      // The layout is that of the signatures with slots of two values, so no length array is
      // needed.
      const std::size_t base = Signature::statsOffset(i, c, numChannels);
      CsvRow row;
      for (std::size_t k = 0; k < 2; ++k) {
        if (auto st = writers::appendValue(row, stats[base + k], "WriteStatsGo",
                                  "the statistics of type " + std::to_string(i) + " on channel " + std::to_string(c));
            !st)
          return st;
      }
      rows.push_back(std::move(row));
    }
    if (auto st = encrypt_N_write(rows, dir.value() / "stats.csv"); !st) return st;
  }
  return {};
}

Support::Status WriteMetaGo(const fs::path& root, const MetaE& metaE, int rcGroupID, bool skipModel) {
  if (skipModel) return {};
  std::string withheld;
  for (std::size_t i = 0; i < metaE.size(); ++i) {
    // A bad row ends the call at once, whereas a type with missing files is only noted and the
    // loop goes on.
    if (metaE[i].empty()) return Support::Error::failure("WriteMetaGo: empty meta row " + std::to_string(i));
    const std::string& id = metaE[i][kMetaID];
    if (!typeIdValue(id))
      return Support::Error::failure("WriteMetaGo: " + Logger::outside_text(id) + " is not a type ID");
    const fs::path dir = typeDir(root, rcGroupID, id);
    if (auto st = CheckDir(dir); !st) return st;
    // meta.csv completes a type: it goes only into a folder that holds the
    // type's other files, so that a write cut short leaves a folder the
    // loader passes over rather than a type without its waveform.
    const auto missing = missingTypeFiles(dir);
    // A missing meta.csv is expected for a new type, as it is about to be written; only the other
    // files hold it back.
    if (std::any_of(missing.begin(), missing.end(), [](const std::string& m) { return m != "meta.csv"; })) {
      withheld += (withheld.empty() ? "" : ", ") + id;
      continue;
    }
    if (auto st = encrypt_N_write({metaE[i]}, dir / "meta.csv"); !st) return st;
  }
  // Reported after the loop so that one incomplete type does not keep the others from being
  // completed.
  if (!withheld.empty())
    return Support::Error::failure("WriteMetaGo: group " + std::to_string(rcGroupID) + ": meta.csv of type " +
                                   withheld + " withheld: its signature.csv or stats.csv is not in place");
  return {};
}

Support::Status WriteWavesGo(const fs::path& root, std::span<const float> waves, std::span<const int32_t> wavesInfo,
                             int numWaves, int numChannels, int rcGroupID, bool skipModel) {
  using Signature::kMaxOfWavePeriod;
  using Signature::kMaxOfWaveCycleRows;
  if (skipModel) return {};
  // The array must hold every slot of every channel, however few waves are asked for, because the
  // offsets below assume the full layout.
  if (numChannels < 1 ||
      static_cast<std::size_t>(numChannels) * kMaxOfWaveCycleRows * kMaxOfWavePeriod > waves.size())
    return Support::Error::failure("WriteWavesGo: the wave array does not hold every channel");
  // wavesInfo may be shorter or longer than the slots of a channel; the smaller count keeps both
  // arrays in bounds.
  const std::size_t slots = std::min<std::size_t>(wavesInfo.size(), kMaxOfWaveCycleRows);
  for (int i = 0; i < numChannels; ++i) {
    std::vector<CsvRow> rows;
    // j walks the slots while rows.size() counts the waves taken. Lengths 5, 0, 4 with numWaves 2
    // give slots 0 and 2 as the file's two rows.
    for (std::size_t j = 0; j < slots && static_cast<int>(rows.size()) < numWaves; ++j) {
      // A longer length is cut to the slot width, so the copy cannot run into the next wave;
      // WriteSigGo refuses such a length instead. Widths may differ between rows, which is why
      // getWavesHelper reads without the width check.
      const int len = std::min<int>(wavesInfo[j], kMaxOfWavePeriod);
      if (len <= 0) continue;
      const std::size_t base = Signature::waveOffset(i, static_cast<int>(j));
      CsvRow row;
      for (int k = 0; k < len; ++k) {
        if (auto st = writers::appendValue(row, waves[base + static_cast<std::size_t>(k)], "WriteWavesGo",
                                  "wave " + std::to_string(j) + " of channel " + std::to_string(i));
            !st)
          return st;
      }
      rows.push_back(std::move(row));
    }
    const fs::path file = wavesDir(root, rcGroupID) / (std::to_string(i + 1) + "Data.csv");
    // A channel with no wave to store gets an empty file, so waves from an earlier run do not
    // linger.
    if (auto st = encrypt_N_write(rows, file); !st) return st;
  }
  return {};
}

Support::Status RemoveUnlistedTypeFolders(const fs::path& root, int rcGroupID, const MetaE& metaE) {
  auto names = IOReadDir(typesDir(root, rcGroupID));
  if (!names) return names.error();
  for (const auto& name : names.value()) {
    // Only decimal names are candidates, so Normal and other entries stay, as does a folder named
    // 0.
    if (!decimalValue(name) || name == "0") continue;
    bool listed = false;
    // Names are compared as text. Empty metaE lists nothing, so every decimal folder except 0
    // would be removed.
    for (const auto& row : metaE) listed = listed || (!row.empty() && row[kMetaID] == name);
    if (listed) continue;
    std::error_code ec;
    fs::remove_all(typesDir(root, rcGroupID) / name, ec);
    if (ec) return Support::Error::failure("remove " + (typesDir(root, rcGroupID) / name).string() + ": " + ec.message());
  }
  return {};
}

Support::Status StoreTessary(const fs::path& root, int groupID, const CsvRow& line, bool flag, int& counter) {
  // Reset before the flag is looked at, and so also when nothing is stored or the append fails.
  counter = 0;
  if (!flag) return {};
  const fs::path dir = root / "data" / "roots" / "Tessary";
  if (auto st = CheckDir(dir); !st) return st;
  return Support::append_whole({root.string(), "data/roots/Tessary/output" + std::to_string(groupID) + ".csv"},
                               csvRow(line), 0644);
}

// Run this before the first WriteIntegrationGo of a run: it discards the group's earlier rows, and
// the append adds no header of its own.
Support::Status WriteIntegrationHeaderGo(const fs::path& root, int rcGroupID) {
  const fs::path dir = root / "data" / "roots" / "integration";
  if (auto st = CheckDir(dir); !st) return st;
  return Support::replace_whole({root.string(), "data/roots/integration/result" + std::to_string(rcGroupID) + ".csv"},
                                "InitRet,TaskRet,ClusterNum,WaveNum\n", 0666);
}

Support::Status WriteIntegrationGo(const fs::path& root, int initReturn, int taskReturn,
                                   std::span<const int32_t, 2> lengths, int rcGroupID) {
  // Read once on entry, so a call already past this test still appends its row if the flag is set
  // meanwhile.
  if (integrationStopFlag.load()) return {};
  // The lengths go out in reverse to match the header: lengths 40 and 3 after two zero returns
  // give 0,0,3,40, that is ClusterNum 3 and WaveNum 40.
  const std::string line = std::to_string(initReturn) + "," + std::to_string(taskReturn) + "," +
                           std::to_string(lengths[1]) + "," + std::to_string(lengths[0]) + "\n";
  return Support::append_whole({root.string(), "data/roots/integration/result" + std::to_string(rcGroupID) + ".csv"},
                               line, 0666);
}

}  // namespace Analyra::fileIO
