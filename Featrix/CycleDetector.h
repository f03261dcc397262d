#pragma once
// Cutting the message stream into machine cycles per enabled root-cause
// group, and the payload of a finished cycle.
//
// Order per accepted message: the message's rows are built, is_new_cycle()
// tests the tags (and the limits below, with those rows), the publication
// sends and empties every ended cycle, and only then is the message's row
// appended, so the message that ends a cycle opens the next one.

#include <cstddef>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "SensorMessage.h"
#include "Settings.h"
#include "Support_Core/Result.h"

namespace Featrix {

// The start value of prevTag, compared exactly.
inline constexpr double kStartTag = -9999999999.0;

// A cycle that never ends (a tag that never changes, a type that never
// cuts) is published as finished once it holds this many rows, or once the
// next row would take its payload beyond kMaxCyclePayloadBytes, whichever
// comes first: the whole payload is built in memory and sent at once, and a
// wide group reaches the byte limit long before the row limit.
inline constexpr std::size_t kMaxCycleRows = 100'000;
inline constexpr std::size_t kMaxCyclePayloadBytes = 4u << 20;

using CycleRow = std::vector<double>;

// The cycle state of one Health_groups entry.
struct rootCauseData {
  std::vector<CycleRow> root_cause_data;  // rows of the current cycle, oldest first
  bool doRC = false;
  int groupRCIndexArray = 0;  // position in Health_groups
  int rcGroupID = 0;
  bool sendRC = false;
  double prevTag = kStartTag;
  // The size of cycle_payload(root_cause_data), kept by append_row() and
  // clear_rows(): "{}" while empty.
  std::size_t payload_bytes = 2;
};

// One state per group, in configuration order.
std::vector<rootCauseData> make_cycle_states(const std::vector<GroupSettings>& groups);

// The bytes a row adds to a cycle payload when it is row number `index`
// (0-based): its member and, after the first, the comma before it. A
// non-finite value counts nothing (such a payload cannot be written).
std::size_t row_bytes(std::size_t index, const CycleRow& row);

// Appends `row` to the state's cycle, keeping payload_bytes.
void append_row(rootCauseData& state, CycleRow row);
// Empties the state's cycle and gives its memory back.
void clear_rows(rootCauseData& state);

// A cycle that is published because it reached a limit, not its end.
struct CappedCycle {
  int group = 0;             // GroupID
  bool by_bytes = false;     // kMaxCyclePayloadBytes (else kMaxCycleRows)
  std::size_t rows = 0;      // rows published
  std::size_t bytes = 0;     // payload bytes published
};

// What is_new_cycle() noticed beyond setting sendRC.
struct CycleTestNotes {
  std::vector<CappedCycle> capped;
};

// The rows a message is about to append, by GroupID (a group missing here
// gets a row without values).
using ComingRows = std::map<int, CycleRow>;

// The cycle test of one message. `console` receives, per enabled group,
// "RootCause Data to examine", the tag list and prevTag, each on a line.
// A group without tag values in the message ends nothing and loses its rows.
// A cycle that has not ended but holds kMaxCycleRows rows, or whose payload
// would pass kMaxCyclePayloadBytes with its row of `coming`, is set to be
// sent and noted. (A first row beyond the byte limit on its own is kept: it
// goes out alone with the next message.)
CycleTestNotes is_new_cycle(std::vector<rootCauseData>& states,
                            const std::vector<GroupSettings>& groups, int split_counter,
                            const TagTable& tags, const ComingRows& coming,
                            std::ostream& console);

// The payload of a finished cycle: {"0":[...],"1":[...],"10":...,"2":...},
// one member per row named by its position, members in byte order of their
// names, a row without values written null. Written into one buffer of
// exactly its size. Fails for a non-finite value.
Support::Result<std::string> cycle_payload(const std::vector<CycleRow>& rows);

// The bus channel of a group's finished cycles.
std::string cycle_channel(int group_id);

}  // namespace Featrix
