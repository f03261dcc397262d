// The Analytics messages as health entries and the store they merge into.
#include <gtest/gtest.h>

#include "HealthStore.h"

#include <string>
#include <vector>

namespace Dispatra {
namespace {

TEST(HealthStoreTest, EntriesMergeWithTheLaterOfAGroupWinningAndOthersKept) {
  HealthStore store;
  // Keys match in either spelling, GroupId or groupid, and an unknown key such as DTM is passed
  // over. Group 1 appears twice, and its later 0.8 replaces 0.9.
  auto first = decode_health_entries(
      R"([{"GroupId":1,"HealthScore":0.9,"DTM":3},{"groupid":2,"healthscore":0.5},{"GroupId":1,"HealthScore":0.8}])");
  ASSERT_TRUE(first) << first.error().text;
  store.merge(first.value());
  EXPECT_EQ(store.lookup(1), 0.8);
  EXPECT_EQ(store.lookup(2), 0.5);
  auto second = decode_health_entries(R"([{"GroupId":1,"HealthScore":1}])");
  ASSERT_TRUE(second);
  store.merge(second.value());
  EXPECT_EQ(store.lookup(1), 1.0);
  EXPECT_EQ(store.lookup(2), 0.5);
  EXPECT_FALSE(store.lookup(3));
  // The range from 0 to 1 is kept by decode_health_entries, not by merge, so 1.2 gets in here and
  // reads as 120.
  store.merge({{1, 1.2}});  // the store itself takes what it is given
  EXPECT_EQ(health_percent(store, 1), 120);
  EXPECT_EQ(health_percent(store, 3), 100);  // no score reads as 1
  // 87.6 becomes 87 and -1.9 becomes -1; rounding down would give -2.
  store.merge({{4, 0.876}, {5, -0.019}});
  EXPECT_EQ(health_percent(store, 4), 87);
  EXPECT_EQ(health_percent(store, 5), -1);  // toward zero
}

TEST(HealthStoreTest, MessagesOfAnotherShapeOrTypeAreRefusedWhole) {
  // One bad entry costs the whole message here. 18446744073709551615 does not fit a signed 64-bit
  // group, and 1e307 is a valid double that overflows once multiplied by 100.
  for (const char* text : {"", "{", "{}", "[1]", R"([{"GroupId":1.5,"HealthScore":1}])",
                           R"([{"GroupId":"1","HealthScore":1}])", R"([{"GroupId":1,"HealthScore":"0.5"}])",
                           R"([{"GroupId":18446744073709551615,"HealthScore":1}])",
                           R"([{"GroupId":1,"HealthScore":1e307}])", R"([{"GroupId":1,"HealthScore":1e999}])"}) {
    EXPECT_FALSE(decode_health_entries(text)) << text;
  }
  // A JSON null counts as a list without entries, not as an error.
  auto empty = decode_health_entries("null");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty.value().empty());
}

TEST(HealthStoreTest, AScoreOutsideZeroToOneIsRefusedAloneWithALine) {
  std::vector<std::string> refused;
  auto entries = decode_health_entries(
      R"([{"GroupId":1,"HealthScore":-1e300},{"GroupId":2,"HealthScore":0.5},{"GroupId":3,"HealthScore":1.2},)"
      R"({"GroupId":4,"HealthScore":-0.019},{"GroupId":5,"HealthScore":0},{"GroupId":6,"HealthScore":1}])",
      &refused);
  ASSERT_TRUE(entries) << entries.error().text;
  // Both ends of the range are accepted, and the good entries keep their order around the refused
  // ones.
  EXPECT_EQ(entries.value(), (HealthEntries{{2, 0.5}, {5, 0.0}, {6, 1.0}}));
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0], "Refused the health score -1e+300 of group 1: a score is from 0 to 1");
  EXPECT_EQ(refused[1], "Refused the health score 1.2 of group 3: a score is from 0 to 1");
  EXPECT_NE(refused[2].find("group 4"), std::string::npos);
  // Without a place for the lines the entries go all the same.
  auto quiet = decode_health_entries(R"([{"GroupId":1,"HealthScore":7}])");
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet.value().empty());
}

TEST(HealthStoreTest, OnlyTheGroupsSomethingReadsAreKept) {
  // Groups 1 and 2 are in the set whatever is passed. Each remote device adds a pair, 3 and 4 for
  // the first, 5 and 6 for the second; the listed groups join them, and the repeated 1 counts
  // once.
  EXPECT_EQ(groups_read({1, 7, 9}, 2), (std::set<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 9}));
  EXPECT_EQ(groups_read({}, 0), (std::set<std::int64_t>{1, 2}));
  EXPECT_EQ(remote_device_groups(0), (std::pair<std::int64_t, std::int64_t>{3, 4}));

  HealthStore store;
  store.merge({{1, 0.1}, {8, 0.8}, {9, 0.9}});
  // Drops group 8, which is already held, and also binds later merges: of the flood below, only
  // group 2 gets in.
  store.keep_only(groups_read({9}, 0));
  EXPECT_EQ(store.snapshot(), (std::map<std::int64_t, double>{{1, 0.1}, {9, 0.9}}));
  // A flood of new groups: none of them is kept.
  HealthEntries flood;
  for (std::int64_t g = 100; g < 100'100; ++g) flood.emplace_back(g, 0.5);
  flood.emplace_back(2, 0.2);
  store.merge(flood);
  EXPECT_EQ(store.snapshot(), (std::map<std::int64_t, double>{{1, 0.1}, {2, 0.2}, {9, 0.9}}));

  // Without a set of kept groups, at most kMaxHealthGroups, the first come.
  HealthStore open;
  open.merge(flood);
  EXPECT_EQ(open.snapshot().size(), kMaxHealthGroups);
  EXPECT_TRUE(open.lookup(100));
  // The limit holds back new groups only, so a full store still takes new scores for the groups it
  // has.
  open.merge({{100, 0.3}});  // a kept group still changes
  EXPECT_EQ(open.lookup(100), 0.3);
}

}  // namespace
}  // namespace Dispatra
