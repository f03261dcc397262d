#pragma once
// The synchronisation of a group's model with the cloud root-cause
// service, run by the group's worker before a receive when it is due: in an
// inference run before the first receive, then once kCloudSyncInterval has
// passed since the process-wide cloud time stamp.

#include "rootcause/EngineContext.h"
#include "rootcause/GroupState.h"

namespace Analyra::rootcause {

// Fetches the group's cloud types, builds the group's local packets from
// the library arrays and the meta rows (logged) and sets the cloud time
// stamp. When no list comes (federation off, no reply) that is all: no
// local type is removed or merged and nothing is written.
void syncGroupModel(PreparedGroup& group, const EngineContext& engine);

}  // namespace Analyra::rootcause
