#pragma once
// Writers of the root-cause model store. The model files (signature, stats,
// meta, waves), the comparison files and the integration header are
// replaced atomically through Support::replace_whole (a temporary of its own
// name beside the file, created exclusively and never through a link,
// synced and renamed over the file), so a power cut or a full disk leaves
// either the old file or the new one. The Tessary output and the
// integration rows are appended whole (Support::append_whole).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "Support_Core/Result.h"
#include "rootcause/fileIO/Listing.h"
#include "rootcause/fileIO/MetaRows.h"
#include "rootcause/fileIO/StoreCsv.h"

namespace Analyra::fileIO {

// Set once an integration run has ended (by whichever worker ends first);
// from then on WriteIntegrationGo writes nothing.
extern std::atomic<bool> integrationStopFlag;

// Replaces `file` with `content` (mode 0666 before the file-creation mask).
Support::Status replaceFile(const fs::path& file, const std::string& content);

// `data` in the store's CSV dialect, replacing `fileName`. (Plain CSV: the
// name is the one every caller knows the store writer by.)
Support::Status encrypt_N_write(const std::vector<CsvRow>& data, const fs::path& fileName);

// The folder of meta row `i` ("Normal" for type 0 or ID "0"). Error: a row
// without column 0, or an ID that is not a type ID (typeIdValue).
Support::Result<fs::path> typeFolderOf(const fs::path& root, int gid, const MetaE& metaE, std::size_t i);

// Unless `skipModel`: for each type i < numSigs, signature.csv of its
// folder gets `numChannels` rows of sigInfo[i] values of the flat signature
// array (rows i*K + c, kMaxOfWavePeriod wide). The model writers refuse a
// value that is not finite (an error naming the type and channel; that
// file keeps what it held): the readers would refuse the group for it.
Support::Status WriteSigGo(const fs::path& root, std::span<const float> sig, std::span<const int32_t> sigInfo,
                           int numSigs, int numChannels, int rcGroupID, bool skipModel, const MetaE& metaE);

// The same for stats.csv: rows of mean, sd from the flat stats array.
Support::Status WriteStatsGo(const fs::path& root, std::span<const float> stats, int numSigs, int numChannels,
                             int rcGroupID, bool skipModel, const MetaE& metaE);

// Unless `skipModel`: each row becomes the one row of its folder's
// meta.csv. meta.csv is written last of a type's files: a folder that lacks
// signature.csv or stats.csv (their write failed) gets none, and the
// error names those types once every other row is written.
Support::Status WriteMetaGo(const fs::path& root, const MetaE& metaE, int rcGroupID, bool skipModel);

// Unless `skipModel`: for each channel position i, waves/<i + 1>Data.csv
// gets `numWaves` rows from the flat wave array, taking the wave slots in
// order and skipping those of length 0. The waves folder must exist.
Support::Status WriteWavesGo(const fs::path& root, std::span<const float> waves, std::span<const int32_t> wavesInfo,
                             int numWaves, int numChannels, int rcGroupID, bool skipModel);

// Removes the type folders with decimal names (never Normal) that no meta
// row names: types folded into others or renumbered by a merge. Run after
// the merged model's files are in place.
Support::Status RemoveUnlistedTypeFolders(const fs::path& root, int rcGroupID, const MetaE& metaE);

// With `flag`: `line` appended as one row to data/roots/Tessary/
// output<groupID>.csv (created 0644). The counter is reset in every case.
Support::Status StoreTessary(const fs::path& root, int groupID, const CsvRow& line, bool flag, int& counter);

// data/roots/integration/result<gid>.csv created or truncated with its
// header "InitRet,TaskRet,ClusterNum,WaveNum".
Support::Status WriteIntegrationHeaderGo(const fs::path& root, int rcGroupID);

// Unless integrationStopFlag is set: one line "init,task,lengths[1],
// lengths[0]" appended to the group's integration result.
Support::Status WriteIntegrationGo(const fs::path& root, int initReturn, int taskReturn,
                                   std::span<const int32_t, 2> lengths, int rcGroupID);

}  // namespace Analyra::fileIO
