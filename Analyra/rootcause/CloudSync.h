#pragma once
// The synchronisation of a group's model with the cloud root-cause
// service, run by the group's worker before a receive when it is due: in an
// inference run before the first receive, then once kCloudSyncInterval has
// passed since the process-wide cloud time stamp.

#include <cstdint>
#include <optional>
#include <stop_token>

#include "rootcause/EngineContext.h"
#include "rootcause/GroupState.h"
#include "rootcause/fileIO/PacketValues.h"

namespace Analyra::rootcause {

// The weighted merge of a local and a cloud signature with their wave
// counts: (wC * cloud + wL * local) / (wL + wC) value by value, in 32-bit
// floats (fileIO::mergeSignatures; a zero count takes the other side). None
// when the two differ in shape (rows of unequal length are never merged)
// or a merged value is not finite.
std::optional<fileIO::FloatTable> weightedMerge(const fileIO::FloatTable& local, const fileIO::FloatTable& cloud,
                                                int64_t wL, int64_t wC);

// One synchronisation, in its fixed order. Fetches the group's cloud types
// and sorts them by ID; builds the local packets from the library arrays and
// the meta rows. In a training run that is all (logged; the time stamp is
// set): nothing is adopted, merged or written. In an inference run, taken
// from the live arrays (the table copy): verified types the cloud no longer
// lists are removed with their rows; mature local types improve immature
// cloud types of their ID (both become the merge, with the sum of the
// counts; the cloud's copies are posted outside Tessary mode and marked
// verified when the post succeeds); the time stamp is set; mature cloud
// types improve immature local types of their ID (the local count becomes
// the sum), and every cloud type of a local ID gives it its name and steps;
// cloud types the group lacks are adopted while it has fewer than
// CLUSTER_LIMIT types, and all of them are posted back. When anything
// changed, the group gets new library arrays (the old ones are freed; the
// stored waves stay) and its store is rewritten (not in Tessary mode), and
// the folders of removed types go. Only cloud types that pass the packet
// validation are merged or adopted. A listing that brings no list removes,
// merges and writes nothing. Every post marks verified only the types the
// service took. `stop` ends a cloud call under way (the worker's stop or
// QVX_END); the call then fails as one without a reply. Returns whether the
// model changed.
bool syncGroupModel(PreparedGroup& group, const EngineContext& engine, std::stop_token stop = {});

}  // namespace Analyra::rootcause
