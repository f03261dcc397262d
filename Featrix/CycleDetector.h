#pragma once
// Cutting the message stream into machine cycles per enabled root-cause
// group, and the payload of a finished cycle.
//
// Order per accepted message: is_new_cycle() tests the tags, the publication
// sends and empties every ended cycle, and only then is the message's row
// appended, so the message that ends a cycle opens the next one.

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

#include "SensorMessage.h"
#include "Settings.h"
#include "Support_Core/Result.h"

namespace Featrix {

// The start value of prevTag, compared exactly.
inline constexpr double kStartTag = -9999999999.0;

// A cycle that never ends (a tag that never changes, a type that never
// cuts) is published as finished once it holds this many rows.
inline constexpr std::size_t kMaxCycleRows = 100'000;

using CycleRow = std::vector<double>;

// The cycle state of one Health_groups entry.
struct rootCauseData {
  std::vector<CycleRow> root_cause_data;  // rows of the current cycle, oldest first
  bool doRC = false;
  int groupRCIndexArray = 0;  // position in Health_groups
  int rcGroupID = 0;
  bool sendRC = false;
  double prevTag = kStartTag;
};

// One state per group, in configuration order.
std::vector<rootCauseData> make_cycle_states(const std::vector<GroupSettings>& groups);

// What is_new_cycle() noticed beyond setting sendRC.
struct CycleTestNotes {
  std::vector<int> capped_groups;  // GroupIDs whose cycle reached kMaxCycleRows
};

// The cycle test of one message. `console` receives, per enabled group,
// "RootCause Data to examine", the tag list and prevTag, each on a line.
// A group without tag values in the message ends nothing and loses its rows.
CycleTestNotes is_new_cycle(std::vector<rootCauseData>& states,
                            const std::vector<GroupSettings>& groups, int split_counter,
                            const TagTable& tags, std::ostream& console);

// The payload of a finished cycle: {"0":[...],"1":[...],"10":...,"2":...},
// one member per row named by its position, members in byte order of their
// names, a row without values written null. Fails for a non-finite value.
Support::Result<std::string> cycle_payload(const std::vector<CycleRow>& rows);

// The bus channel of a group's finished cycles.
std::string cycle_channel(int group_id);

}  // namespace Featrix
