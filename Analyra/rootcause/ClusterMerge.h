#pragma once
// Storing the types that the library's clustering created (status 4): the
// new types get their IDs, are merged with the cloud's types of the group
// when the cloud lists them, are trimmed to the group's cluster limit and
// written back into the arrays, the meta rows and the model store.

#include <cstdint>
#include <string>
#include <vector>

#include "rootcause/AnalysisStep.h"

namespace Analyra::rootcause {

// Keeps at most `clusterLimit` - 1 packets (the Normal type takes the
// last place): while there are more, packets whose ID is one of
// `newCloudIDs` are removed in list order, then packets whose ID is one
// of `newLocalIDs`.
void trimToClusterLimit(fileIO::PacketList& local, int clusterLimit, const std::vector<int64_t>& newCloudIDs,
                        const std::vector<int64_t>& newLocalIDs);

// The IDs without repeats, each first occurrence in its place.
std::vector<int64_t> withoutRepeats(const std::vector<int64_t>& ids);

// The merge on status 4, in its fixed order. When the listing brings no
// list (federation off, no reply) no local type is removed, merged or sent;
// the new types are numbered, trimmed, written into the arrays and saved
// all the same (in Tessary mode too; only the send is skipped there). The
// folders of types the merge dropped are removed. Each failing step is
// logged; a failure before the arrays are written leaves the model as the
// library made it.
void storeClusteredTypes(PreparedGroup& group, const AnalysisEnv& env);

// A packet list as it stands in a log line (fileIO::packetLogText).
std::string packetsText(const fileIO::PacketList& packets);

}  // namespace Analyra::rootcause
