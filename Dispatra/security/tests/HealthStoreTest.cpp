// The Analytics messages as health entries and the store they merge into.
#include <gtest/gtest.h>

#include "HealthStore.h"

namespace Dispatra {
namespace {

TEST(HealthStoreTest, EntriesMergeWithTheLaterOfAGroupWinningAndOthersKept) {
  HealthStore store;
  auto first = decode_health_entries(
      R"([{"GroupId":1,"HealthScore":0.9,"DTM":3},{"groupid":2,"healthscore":0.5},{"GroupId":1,"HealthScore":0.8}])");
  ASSERT_TRUE(first) << first.error().text;
  store.merge(first.value());
  EXPECT_EQ(store.lookup(1), 0.8);
  EXPECT_EQ(store.lookup(2), 0.5);
  auto second = decode_health_entries(R"([{"GroupId":1,"HealthScore":1.2}])");
  ASSERT_TRUE(second);
  store.merge(second.value());
  EXPECT_EQ(store.lookup(1), 1.2);
  EXPECT_EQ(store.lookup(2), 0.5);
  EXPECT_FALSE(store.lookup(3));
  EXPECT_EQ(health_percent(store, 1), 120);
  EXPECT_EQ(health_percent(store, 3), 100);  // no score reads as 1
  store.merge({{4, 0.876}, {5, -0.019}});
  EXPECT_EQ(health_percent(store, 4), 87);
  EXPECT_EQ(health_percent(store, 5), -1);  // toward zero
}

TEST(HealthStoreTest, MessagesOfAnotherShapeOrTypeAreRefusedWhole) {
  for (const char* text : {"", "{", "{}", "[1]", R"([{"GroupId":1.5,"HealthScore":1}])",
                           R"([{"GroupId":"1","HealthScore":1}])", R"([{"GroupId":1,"HealthScore":"0.5"}])",
                           R"([{"GroupId":18446744073709551615,"HealthScore":1}])",
                           R"([{"GroupId":1,"HealthScore":1e307}])", R"([{"GroupId":1,"HealthScore":1e999}])"}) {
    EXPECT_FALSE(decode_health_entries(text)) << text;
  }
  auto empty = decode_health_entries("null");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty.value().empty());
}

}  // namespace
}  // namespace Dispatra
