#include "CycleDetector.h"

#include <cmath>
#include <gtest/gtest.h>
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
    is_new_cycle(states, groups, split_counter, table, console);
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

TEST(CycleTest, ACycleThatNeverEndsIsCappedAndReported) {
  std::vector<GroupSettings> groups{{4, true, "Non-Accumulative", "t"}};
  auto states = make_cycle_states(groups);
  states[0].prevTag = 1;
  states[0].root_cause_data.assign(kMaxCycleRows - 1, CycleRow{1});
  std::ostringstream console;
  TagTable tags{{"t", {1}}};
  EXPECT_TRUE(is_new_cycle(states, groups, 0, tags, console).capped_groups.empty());
  EXPECT_FALSE(states[0].sendRC);
  states[0].root_cause_data.push_back({1});
  auto notes = is_new_cycle(states, groups, 0, tags, console);
  EXPECT_EQ(notes.capped_groups, (std::vector<int>{4}));
  EXPECT_TRUE(states[0].sendRC);
}

TEST(CycleTest, PrintsWhatItExamines) {
  std::vector<GroupSettings> groups{{1, true, "Accumulative", "t"}};
  auto states = make_cycle_states(groups);
  std::ostringstream console;
  is_new_cycle(states, groups, 0, TagTable{{"t", {1.5, 2}}}, console);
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
  EXPECT_FALSE(cycle_payload({{std::nan("")}}).ok());
  EXPECT_EQ(cycle_channel(12), "SecretAbnormalCycle_12");
}

}  // namespace
}  // namespace Featrix
