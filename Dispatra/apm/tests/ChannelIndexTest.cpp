// The channels by name: what a walk from the front of the configuration's
// list finds, for every kind of name a band message brings.
#include <gtest/gtest.h>

#include "ChannelIndex.h"
#include "DetectionFixture.h"

namespace Dispatra {
namespace {

TEST(ChannelIndex, FindsTheFirstEntryOfExactlyTheNameWithItsGroupNameAndPriority) {
  auto config = testing_config::two_groups();
  Configuration::Channel again = config.Channels[2];  // a second "c", in group 1
  again.Group = 1;
  config.Channels.push_back(again);
  Configuration::Channel lost;
  lost.ChanName = "f";
  lost.Group = 8;  // no health group
  config.Channels.push_back(lost);
  config.Outlane.Alert_Detection.PriorityFaultDetection.Channels = {"b", "f", "ghost"};
  const ChannelIndex index(config);
  struct Case {
    const char* name;
    const Configuration::Channel* entry;
    const char* group_name;
    bool priority;
  };
  const Case cases[] = {
      {"a", &config.Channels[0], "Pump", false},
      {"b", &config.Channels[1], "Pump", true},
      {"c", &config.Channels[2], "Fan", false},  // the first of the two
      {"f", &config.Channels[6], "", true},
      {"A", nullptr, "", false},  // names are compared exactly
      {"a ", nullptr, "", false},
      {"", nullptr, "", false},
      {"ghost", nullptr, "", false},  // listed, not configured
  };
  for (const Case& c : cases) {
    const IndexedChannel* found = index.find(c.name);
    if (c.entry == nullptr) {
      EXPECT_EQ(found, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(found, nullptr) << c.name;
    EXPECT_EQ(found->entry, c.entry) << c.name;
    EXPECT_EQ(found->group_name, c.group_name) << c.name;
    EXPECT_EQ(found->priority, c.priority) << c.name;
  }
}

TEST(ChannelIndex, ResolvesEveryBandInMessageOrderAndForgetsTheLastMessage) {
  const auto config = testing_config::two_groups();
  const ChannelIndex index(config);
  BandEntries entries{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  index.resolve({{"2", {{"d", {}}, {"zz", {}}}}, {"9", {}}, {"1", {{"a", {}}}}}, entries);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], index.find("d"));
  EXPECT_EQ(entries[1], nullptr);
  EXPECT_EQ(entries[2], index.find("a"));
  index.resolve({}, entries);
  EXPECT_TRUE(entries.empty());
}

}  // namespace
}  // namespace Dispatra
