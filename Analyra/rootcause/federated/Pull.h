#pragma once
// The pull tool mode (Analyra -pull [-m] [-u]): the cloud's root-cause
// types of every enabled group brought onto the device.

#include <filesystem>

#include "Support_Core/Clock.h"
#include "Support_Core/Result.h"
#include "rootcause/federated/Client.h"
#include "rootcause/fileIO/ReadJson.h"

namespace Analyra::federated {

// The wait after each group.
inline constexpr std::chrono::seconds kPullGroupWait{1};

struct PullSettings {
  std::filesystem::path root;  // the agent root
  const Config* config = nullptr;
  bool DISABLED = false;
  Support::Sleeper* sleeper = &Support::real_sleeper();
};

// For each enabled group in configuration order: the cloud's list (none:
// the mode ends at this group with an error, later groups untouched; with
// the cloud off nothing is pulled), the stored model (a group the loader
// refuses is skipped with its message), the cloud's usable types (each
// failing the packet validation, or repeating an earlier ID, left out with
// a line), the verified types the cloud no longer lists dropped (a cloud
// record left out as malformed still counts as listed), then
// - without `IfMerge`: the cloud's types replace the local ones of the
//   same ID, local-only types are kept, and the store is written;
// - with `IfMerge`: each local type and the cloud's of its ID are merged
//   unless both are immature or the local one is above 20 and the cloud's
//   mature (signatures of unequal first-row length stay apart, logged);
//   names and steps come from the cloud; cloud-only types are adopted as
//   far as the cluster limit allows; when anything changed (the cloud
//   lists fewer types than the device, a merge, a name or steps, an
//   adoption) the store is written, after a post of the types with
//   `IfPostToCloud`, which marks verified only the types the service took.
// A group whose list would pass L - 1 types is refused with a message,
// never cut, and nothing of it changes on the disk; otherwise the folders
// of the dropped types are removed. Progress lines "TSY PULL: ..." go
// through Info. Waits kPullGroupWait after each group. Errors: no list, a
// store write or a folder removal that fails (the mode cannot go on), and,
// after the last group, a post the cloud did not take.
Support::Status TessaryPullFromCloud(bool IfMerge, bool IfPostToCloud, Client& cloud, const PullSettings& settings);

}  // namespace Analyra::federated
