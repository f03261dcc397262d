#include "CycleDetector.h"

#include <algorithm>
#include <ostream>

#include "Logging_Core/TextForm.h"
#include "Support_Core/JsonWriter.h"

namespace Featrix {

std::vector<rootCauseData> make_cycle_states(const std::vector<GroupSettings>& groups) {
  std::vector<rootCauseData> states;
  states.reserve(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    rootCauseData state;
    state.doRC = groups[i].Enabled;
    state.groupRCIndexArray = static_cast<int>(i);
    state.rcGroupID = groups[i].GroupID;
    states.push_back(std::move(state));
  }
  return states;
}

CycleTestNotes is_new_cycle(std::vector<rootCauseData>& states,
                            const std::vector<GroupSettings>& groups, int split_counter,
                            const TagTable& tags, std::ostream& console) {
  CycleTestNotes notes;
  for (auto& state : states) {
    if (!state.doRC) {
      state.sendRC = false;
      continue;
    }
    const GroupSettings& group = groups.at(static_cast<std::size_t>(state.groupRCIndexArray));
    static const std::vector<double> kNone;
    auto found = tags.find(group.CycleTagName);
    const std::vector<double>& values = found == tags.end() ? kNone : found->second;
    console << "RootCause Data to examine\n"
            << Logger::join_operands(values) << '\n'
            << Logger::join_operands(state.prevTag) << '\n';
    if (group.CycleTagName.empty()) {
      // No cycle tag: a cycle is SplitCounter rows. Such a group has no tag
      // member to look for, so its rows are never discarded for lack of one.
      if (split_counter >= 0 &&
          state.root_cause_data.size() >= static_cast<std::size_t>(split_counter)) {
        state.sendRC = true;
      }
    } else if (values.empty()) {
      state.sendRC = false;
      state.root_cause_data.clear();
      continue;
    } else {
      for (double t : values) {
        if (group.CycleTagType == "Non-Accumulative") {
          if (t != state.prevTag && state.prevTag != kStartTag) state.sendRC = true;
        } else if (group.CycleTagType == "Accumulative") {
          if (state.prevTag != kStartTag && t < state.prevTag) state.sendRC = true;
        }
        state.prevTag = t;
      }
    }
    if (!state.sendRC && state.root_cause_data.size() >= kMaxCycleRows) {
      state.sendRC = true;
      notes.capped_groups.push_back(state.rcGroupID);
    }
  }
  return notes;
}

Support::Result<std::string> cycle_payload(const std::vector<CycleRow>& rows) {
  std::vector<std::pair<std::string, std::size_t>> names;
  names.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) names.emplace_back(std::to_string(i), i);
  std::sort(names.begin(), names.end());
  Support::JsonWriter w;
  w.begin_object();
  for (const auto& [name, index] : names) {
    w.key(name);
    const CycleRow& row = rows[index];
    if (row.empty()) {
      w.null();
      continue;
    }
    w.begin_array();
    for (double v : row) w.number(v);
    w.end_array();
  }
  w.end_object();
  return w.finish();
}

std::string cycle_channel(int group_id) { return "SecretAbnormalCycle_" + std::to_string(group_id); }

}  // namespace Featrix
