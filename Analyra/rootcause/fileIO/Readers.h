#pragma once
// Readers of the root-cause model store. Each returns the file's content or
// an error naming the file; the caller ends the process where the store
// cannot be read.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Support_Core/Result.h"
#include "rootcause/fileIO/Listing.h"
#include "rootcause/fileIO/MetaRows.h"
#include "rootcause/fileIO/ReadJson.h"
#include "rootcause/fileIO/StoreCsv.h"

namespace Analyra::fileIO {

using FloatRows = std::vector<std::vector<float>>;

// The rows of `fileName` in every type folder of the group (typeFolders:
// listing order, incomplete folders skipped), type 0's rows, then type
// 1's, ...
Support::Result<FloatRows> GetModelInfo(const fs::path& root, const std::string& fileName, int rcGroupID);

// The rows of data/roots/<groupID>/types/<fileID>/<fileName>. `groupID`
// must be decimal and `fileID` "Normal" or decimal. Error: the folder or
// one of its files is a link (linkedTypeParts).
Support::Result<FloatRows> GetOneModelInfo(const fs::path& root, const std::string& fileName,
                                           const std::string& fileID, const std::string& groupID);

struct MetaInfo {
  MetaE metaE;
  std::vector<int32_t> waveCounts;
};

// Every row of every type's meta.csv (typeFolders order), with column 1 as
// an integer. Errors: a row of fewer than two fields, an ID that is not
// the type ID its folder is named by ("0" for Normal; one spelling,
// typeIdValue), a count that is not a whole number (waveCountValue). A
// statsCoeff that is not a number above 0 is loaded as it stands, with a
// warning: every cycle matched to that type will be refused.
Support::Result<MetaInfo> GetMetaInfo(const fs::path& root, int rcGroupID);

// The checks of GetMetaInfo on the rows of one meta.csv (`file`, named in
// errors) of the type folder `folder` ("Normal" or the type ID).
Support::Result<MetaInfo> metaRowsOf(std::vector<CsvRow> rows, const std::string& folder, const std::string& file);

// The same for the type folders `names` of the group.
Support::Result<MetaInfo> readMetaRows(const fs::path& root, int rcGroupID, const std::vector<std::string>& names);

// The rows of one wave file, of any lengths.
Support::Result<FloatRows> getWavesHelper(const fs::path& file);

// The stored waves of each channel: channel position k (0-based) is read
// from waves/<k + 1>Data.csv, the name the writer gives it. The result has
// one entry per channel of `channelList`; a channel without a file has no
// waves.
Support::Result<std::vector<FloatRows>> GetWaves(const std::vector<int32_t>& channelList, const fs::path& root,
                                                 int rcGroupID);

// Whether some type folder of group `g_id` has a meta.csv whose first field
// is `post_id` (folders without all of kTypeFiles, and links, are no types
// and are passed over). False when the folder cannot be listed or `g_id` is not
// decimal; an error for a type folder whose meta.csv cannot be read or has
// no row.
Support::Result<bool> RCIDinGroup(const fs::path& root, const std::string& g_id, const std::string& post_id);

// The number of configured channels of `group` and their ChanIds ascending.
std::pair<int, std::vector<int32_t>> GetNumChannels(int group, const Config& conf);

}  // namespace Analyra::fileIO
