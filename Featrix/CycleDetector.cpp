#include "CycleDetector.h"

#include <optional>
#include <ostream>

#include "Logging_Core/TextForm.h"
#include "Support_Core/JsonNumber.h"

namespace Featrix {

namespace cycle_detector {
namespace {

std::size_t decimal_digits(std::size_t n) {
  std::size_t digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

// Calls `visit` with 0 .. n-1 in byte order of their decimal texts
// (0, 1, 10, 100, ..., 11, ..., 2, ...), without making those texts.
template <class Visit>
void in_text_order(std::size_t n, Visit&& visit) {
  if (n == 0) return;
  visit(std::size_t{0});
  std::size_t at = 1;
  for (std::size_t done = 1; done < n; ++done) {
    visit(at);
    if (at <= (n - 1) / 10) {
      at *= 10;  // the next text is this one with a 0 added
    } else {
      // Back up past the last digits that cannot grow any more.
      while (at % 10 == 9 || at + 1 >= n) at /= 10;
      ++at;
    }
  }
}

}  // namespace
}  // namespace cycle_detector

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

std::size_t row_bytes(std::size_t index, const CycleRow& row) {
  // "index": plus the row, and a comma before every member but the first.
  std::size_t bytes = cycle_detector::decimal_digits(index) + 3 + (index > 0 ? 1 : 0);
  if (row.empty()) return bytes + 4;  // null
  bytes += 2 + (row.size() - 1);      // [ ] and the commas
  for (double v : row) {
    auto text = Support::format_double(v);
    if (text) bytes += text.value().size();
  }
  return bytes;
}

void append_row(rootCauseData& state, CycleRow row) {
  state.payload_bytes += row_bytes(state.root_cause_data.size(), row);
  state.root_cause_data.push_back(std::move(row));
}

void clear_rows(rootCauseData& state) {
  std::vector<CycleRow>().swap(state.root_cause_data);
  state.payload_bytes = 2;
}

CycleTestNotes is_new_cycle(std::vector<rootCauseData>& states,
                            const std::vector<GroupSettings>& groups, int split_counter,
                            const TagTable& tags, const ComingRows& coming,
                            std::ostream& console) {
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
      clear_rows(state);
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
    if (state.sendRC || state.root_cause_data.empty()) continue;
    const std::size_t rows = state.root_cause_data.size();
    bool by_rows = rows >= kMaxCycleRows;
    bool by_bytes = false;
    if (!by_rows) {
      auto row = coming.find(state.rcGroupID);
      std::size_t next = row_bytes(rows, row == coming.end() ? CycleRow{} : row->second);
      by_bytes = state.payload_bytes >= kMaxCyclePayloadBytes ||
                 next > kMaxCyclePayloadBytes - state.payload_bytes;
    }
    if (by_rows || by_bytes) {
      state.sendRC = true;
      notes.capped.push_back({state.rcGroupID, by_bytes, rows, state.payload_bytes});
    }
  }
  return notes;
}

Support::Result<std::string> cycle_payload(const std::vector<CycleRow>& rows) {
  // The size is known to the byte before a byte is written, so the text
  // goes into one buffer of that size: a growing buffer would hold up to
  // twice a payload that may be megabytes long (three times while it grows).
  std::size_t size = 2;
  for (std::size_t i = 0; i < rows.size(); ++i) size += row_bytes(i, rows[i]);
  std::string out;
  out.reserve(size);
  out += '{';
  std::optional<Support::Error> failed;
  cycle_detector::in_text_order(rows.size(), [&](std::size_t index) {
    if (failed) return;
    if (index != 0) out += ',';
    out += '"';
    out += std::to_string(index);
    out += "\":";
    const CycleRow& row = rows[index];
    if (row.empty()) {
      out += "null";
      return;
    }
    out += '[';
    for (std::size_t k = 0; k < row.size(); ++k) {
      auto text = Support::format_double(row[k]);
      if (!text) {
        failed = text.error();
        return;
      }
      if (k) out += ',';
      out += text.value();
    }
    out += ']';
  });
  if (failed) return *failed;
  out += '}';
  return out;
}

std::string cycle_channel(int group_id) { return "SecretAbnormalCycle_" + std::to_string(group_id); }

}  // namespace Featrix
