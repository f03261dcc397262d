#pragma once
// Loading a group's stored root-cause model into the signature library's
// arrays: the one loader that task control, the pull mode and the tool
// modes share.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "Support_Core/Result.h"
#include "rootcause/fileIO/MetaRows.h"
#include "rootcause/signature/Records.h"

namespace Analyra::fileIO {

struct GroupModel {
  Signature::ROOTCAUSE_LOCAL arrays;  // sized for the cluster limit, zero past the stored model
  MetaE metaE;                        // one row per type, array order
  int numSigs = 0;                    // stored types, Normal included
};

// Reads data/roots/<gid>/ (types in listing order, folders without their
// three files or with statistics out of range skipped with a warning,
// typeFolders; waves by channel position) into arrays for `channelList.size()` channels and
// `clusterLimit` types: signatureInfo[t] is the length of type t's first
// row, wavesInfo and length[0] follow the first channel's waves, length[1]
// = numSigs. The group is refused, with a message naming the file, when
// it has no complete Normal type, when the model is beyond the limits (more types than the cluster limit, a row
// longer than 30 values, more than 20 waves, a stats row not of 2 values),
// when a type's signature.csv or stats.csv has other than one row per
// channel (the group must be trained again), or when a file cannot be read.
Support::Result<GroupModel> loadGroupModel(const std::filesystem::path& root, int gid,
                                           const std::vector<int32_t>& channelList, int clusterLimit);

}  // namespace Analyra::fileIO
