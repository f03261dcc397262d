#include "CycleDetector.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

namespace Featrix {
namespace {

// Runs the per-message order of the pipeline on one group: the test, the
// publication of an ended cycle, then this message's row (its index).
// Returns the published cycles as lists of message indexes (1-based).
std::vector<std::vector<int>> run(const GroupSettings& group, int split_counter,
                                  const std::vector<std::vector<double>>& tags_per_message) {
  std::vector<GroupSettings> groups{group};
  auto states = make_cycle_states(groups);
  std::vector<std::vector<int>> published;
  std::ostringstream console;
  int index = 0;
  for (const auto& tags : tags_per_message) {
    ++index;
    TagTable table;
    if (!tags.empty()) table[group.CycleTagName] = tags;
    is_new_cycle(states, groups, split_counter, table, {}, console);
    auto& s = states[0];
    if (s.sendRC) {
      s.sendRC = false;
      std::vector<int> cycle;
      for (const auto& row : s.root_cause_data) cycle.push_back(static_cast<int>(row.at(0)));
      published.push_back(cycle);
      s.root_cause_data.clear();
    }
    if (s.doRC) s.root_cause_data.push_back({double(index)});
  }
  return published;
}

using Cycles = std::vector<std::vector<int>>;

TEST(CycleTest, CutsByTagTypeAndSplitCounter) {
  const GroupSettings non_acc{1, true, "Non-Accumulative", "t"};
  const GroupSettings acc{1, true, "Accumulative", "t"};
  EXPECT_EQ(run(non_acc, 0, {{1}, {1}, {1}, {2}, {2}, {3}}), (Cycles{{1, 2, 3}, {4, 5}}));
  EXPECT_EQ(run(acc, 0, {{5}, {6}, {7}, {1}, {2}}), (Cycles{{1, 2, 3}}));
  EXPECT_EQ(run(acc, 0, {{5}, {5}, {4}}), (Cycles{{1, 2}}));
  // The first value meets the start value and never ends a cycle, even
  // when it is the start value itself.
  EXPECT_EQ(run(non_acc, 0, {{kStartTag}, {kStartTag}, {3}}), (Cycles{}));
  EXPECT_EQ(run(non_acc, 0, {{kStartTag}, {3}, {4}}), (Cycles{{1, 2}}));
  // Several values in one message: any change ends the cycle.
  EXPECT_EQ(run(non_acc, 0, {{1}, {1, 2, 2}, {2}}), (Cycles{{1}}));
  // Tagless: SplitCounter rows per cycle, whether or not a "" member comes along.
  const GroupSettings tagless{1, true, "", ""};
  EXPECT_EQ(run(tagless, 3, {{0}, {0}, {0}, {0}, {0}, {0}, {0}}), (Cycles{{1, 2, 3}, {4, 5, 6}}));
  EXPECT_EQ(run(tagless, 3, {{}, {}, {}, {}, {}, {}, {}}), (Cycles{{1, 2, 3}, {4, 5, 6}}));
  // Disabled: nothing collected, nothing published.
  EXPECT_EQ(run({1, false, "Non-Accumulative", "t"}, 0, {{1}, {2}, {3}}), (Cycles{}));
  // A type that is neither text never cuts.
  EXPECT_EQ(run({1, true, "accumulative", "t"}, 0, {{5}, {1}, {0}}), (Cycles{}));
  // A message without the tag drops the rows collected so far.
  EXPECT_EQ(run(non_acc, 0, {{1}, {1}, {}, {1}, {2}}), (Cycles{{3, 4}}));
}

TEST(CycleTest, ACycleThatNeverEndsIsCappedByRowsOrBytesAndReported) {
  const CycleRow narrow{1};
  const CycleRow wide(1000, 0.1234567890123);
  const CycleRow huge(kMaxCyclePayloadBytes / 8, 0.1234567890123);  // beyond the limit alone
  // The most wide rows whose payload stays within the limit.
  std::size_t fit = 0;
  for (std::size_t bytes = 2; bytes + row_bytes(fit, wide) <= kMaxCyclePayloadBytes;) {
    bytes += row_bytes(fit++, wide);
  }
  struct Case {
    const char* what;
    CycleRow row;
    std::size_t rows;
    CycleRow coming;
    bool capped, by_bytes;
  };
  const std::vector<Case> cases = {
      {"rows: one short of the limit", narrow, kMaxCycleRows - 1, narrow, false, false},
      {"rows: at the limit", narrow, kMaxCycleRows, narrow, true, false},
      {"bytes: the coming row still fits", wide, fit - 1, wide, false, false},
      {"bytes: the coming row would pass the limit", wide, fit, wide, true, true},
      {"bytes: an empty cycle takes any row", {}, 0, huge, false, false},
      {"bytes: a row beyond the limit goes out alone", huge, 1, narrow, true, true},
  };
  std::vector<GroupSettings> groups{{4, true, "Non-Accumulative", "t"}};
  std::ostringstream console;
  for (const auto& c : cases) {
    auto states = make_cycle_states(groups);
    states[0].prevTag = 1;
    for (std::size_t i = 0; i < c.rows; ++i) append_row(states[0], c.row);
    ComingRows coming;
    if (!c.coming.empty()) coming[4] = c.coming;
    auto notes = is_new_cycle(states, groups, 0, TagTable{{"t", {1}}}, coming, console);
    EXPECT_EQ(states[0].sendRC, c.capped) << c.what;
    if (!c.capped) {
      EXPECT_TRUE(notes.capped.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(notes.capped.size(), 1u) << c.what;
    EXPECT_EQ(notes.capped[0].group, 4) << c.what;
    EXPECT_EQ(notes.capped[0].by_bytes, c.by_bytes) << c.what;
    EXPECT_EQ(notes.capped[0].rows, c.rows) << c.what;
    EXPECT_EQ(notes.capped[0].bytes, states[0].payload_bytes) << c.what;
    if (c.by_bytes && c.row == wide) {
      EXPECT_LE(states[0].payload_bytes, kMaxCyclePayloadBytes) << c.what;
      EXPECT_EQ(cycle_payload(states[0].root_cause_data).value().size(), states[0].payload_bytes);
    }
  }
}

TEST(CycleTest, PrintsWhatItExamines) {
  std::vector<GroupSettings> groups{{1, true, "Accumulative", "t"}};
  auto states = make_cycle_states(groups);
  std::ostringstream console;
  is_new_cycle(states, groups, 0, TagTable{{"t", {1.5, 2}}}, {}, console);
  EXPECT_EQ(console.str(), "RootCause Data to examine\n[1.5 2]\n-9.999999999e+09\n");
}

TEST(CyclePayload, NamesRowsByPositionInByteOrder) {
  std::vector<CycleRow> rows;
  for (int i = 0; i < 12; ++i) rows.push_back({double(i), 0.5});
  rows[3].clear();
  rows[11] = {1e-7, 1e21};
  auto text = cycle_payload(rows);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(),
            R"({"0":[0,0.5],"1":[1,0.5],"10":[10,0.5],"11":[1e-7,1e+21],"2":[2,0.5],"3":null,)"
            R"("4":[4,0.5],"5":[5,0.5],"6":[6,0.5],"7":[7,0.5],"8":[8,0.5],"9":[9,0.5]})");
  EXPECT_EQ(cycle_payload({}).value(), "{}");

  // Many rows: members in byte order of their names at every digit count,
  // and the size kept along with the rows is the size written.
  rootCauseData state;
  std::vector<std::string> names;
  for (int i = 0; i < 1234; ++i) {
    names.push_back(std::to_string(i));
    append_row(state, i % 7 == 3 ? CycleRow{} : CycleRow{i * 0.1, -1.0 / (i + 1), 1e-9 * i, 1e22});
  }
  std::sort(names.begin(), names.end());
  text = cycle_payload(state.root_cause_data);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value().size(), state.payload_bytes);
  auto doc = nlohmann::ordered_json::parse(text.value());
  std::vector<std::string> order;
  for (const auto& [name, row] : doc.items()) {
    order.push_back(name);
    int i = std::stoi(name);
    if (i % 7 == 3) {
      EXPECT_TRUE(row.is_null()) << name;
    } else {
      EXPECT_EQ(row.at(1).get<double>(), -1.0 / (i + 1)) << name;
    }
  }
  EXPECT_EQ(order, names);
  clear_rows(state);
  EXPECT_TRUE(state.root_cause_data.empty());
  EXPECT_EQ(state.payload_bytes, cycle_payload({}).value().size());
  EXPECT_FALSE(cycle_payload({{std::nan("")}}).ok());
  EXPECT_EQ(cycle_channel(12), "SecretAbnormalCycle_12");
}

}  // namespace
}  // namespace Featrix
