/*
 * Follows a sensor message from JSON text to channel values: get_json_map_slice decodes it into
 * one list per key, is_complete tests those keys against what expected_keys derives from the
 * settings, and split_message parts the tags from the channel values. A refused text comes back as
 * an empty map, with the reason in DecodeNotes. three_channels_one_group supplies the settings
 * that the completeness and split tests alter.
 */
#include "SensorMessage.h"

#include <gtest/gtest.h>

namespace Featrix {
namespace {

TEST(Decode, KeepsNumberListsAndCountsEveryMember) {
  // A member whose value is not a list of numbers still takes its place, with an empty list, so
  // all six count. The size is asserted first because operator[] inserts a missing key and would
  // hide its absence.
  auto m = get_json_map_slice(R"({"1":[2,4.5],"2":[],"3":"x","4":[1,"a"],"5":null,"6":[-1e-7]})");
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m["1"], (std::vector<double>{2, 4.5}));
  EXPECT_TRUE(m["3"].empty());
  EXPECT_TRUE(m["4"].empty());
  EXPECT_TRUE(m["5"].empty());
  EXPECT_EQ(m["6"], (std::vector<double>{-1e-7}));
  // null, 7 and [1,2] are valid JSON but not objects, and the last text has a whole object before
  // a stray x. None may leave a partial map.
  for (const char* bad : {"", "{", "[1,2]", "{\"1\":[1]", "null", "7", "{\"1\":[1]} x"}) {
    EXPECT_TRUE(get_json_map_slice(bad).empty()) << bad;
  }
}

TEST(Decode, RefusesWhatTheBoundedReaderRefusesAndDropsValuesBeyondAFloat32) {
  struct Case {
    const char* what;
    std::string payload;
    std::string refused;  // start of the reason; empty: read
  };
  // The byte-bound case wraps 1048576 digits in 8 more characters, hence 1048584. The last case
  // nests 500 arrays in one object, 501 levels, and so stays within 512.
  const std::vector<Case> cases = {
      {"nested beyond the bound", "{\"1\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       "JSON nested deeper than 512 levels"},
      {"a number beyond a 64-bit float", R"({"1":[1e400]})", "number out of range at byte"},
      {"not JSON", "hello", "not valid JSON"},
      {"beyond the byte bound", "{\"1\":[" + std::string(kMaxSensorValuesBytes, '1') + "]}",
       "message of 1048584 bytes, more than the 1048576 accepted"},
      {"deep but within the bound", "{\"1\":" + std::string(500, '[') + std::string(500, ']') + "}", ""},
  };
  for (const auto& c : cases) {
    DecodeNotes notes;
    auto m = get_json_map_slice(c.payload, &notes);
    // rfind at position 0 is a prefix test, and an empty prefix matches any text, so the next
    // check is what catches an unexpected refusal.
    EXPECT_EQ(notes.refused.rfind(c.refused, 0), 0u) << c.what << ": " << notes.refused;
    EXPECT_EQ(notes.refused.empty(), c.refused.empty()) << c.what;
    if (!c.refused.empty()) {
      EXPECT_TRUE(m.empty()) << c.what;
    }
  }

  // A value no 32-bit float holds leaves its list alone; the rest stands.
  DecodeNotes notes;
  // 3.5e38 and -1e39 are the two drops; key 3 holds the largest finite 32-bit float and stays. The
  // text in key 4 empties its list without counting as a drop.
  auto m = get_json_map_slice(
      R"({"1":[2,3.5e38,4],"2":[-1e39],"3":[3.4028234663852886e38],"4":[1,"x"]})", &notes);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m["1"], (std::vector<double>{2, 4}));
  EXPECT_TRUE(m["2"].empty());
  EXPECT_EQ(m["3"], (std::vector<double>{3.4028234663852886e38}));
  EXPECT_TRUE(m["4"].empty());
  EXPECT_EQ(notes.dropped, 2u);
  EXPECT_EQ(notes.first_dropped, "key \"1\", value 3.5e+38 is beyond the range of a 32-bit float");
  EXPECT_TRUE(notes.refused.empty());
}

Settings three_channels_one_group() {
  Settings s;
  s.Channels = {{"a", 1, "A", 1000, 1, "l", {}},
                {"b", 2, "B", 1000, 1, "l", {}},
                {"c", 3, "C", 1000, 1, "l", {}}};
  s.Health_groups = {{1, true, "Non-Accumulative", "tag"}, {2, false, "Accumulative", "off"}};
  return s;
}

TEST(Completeness, NeedsEverySensorIdAndEnabledTag) {
  auto expected = expected_keys(three_channels_one_group());
  EXPECT_EQ(expected, (std::set<std::string>{"1", "2", "3", "tag"}));
  EXPECT_TRUE(is_complete(get_json_map_slice(R"({"1":[1],"2":[1],"3":[1],"tag":[1]})"), expected));
  EXPECT_TRUE(is_complete(get_json_map_slice(R"({"1":[1],"2":[1],"3":[1],"tag":[1],"x":[]})"), expected));
  EXPECT_FALSE(is_complete(get_json_map_slice(R"({"1":[1],"2":[1],"3":[1]})"), expected));
  // Four keys again, but x stands in for 3: completeness goes by name, not by number of keys.
  EXPECT_FALSE(is_complete(get_json_map_slice(R"({"1":[1],"2":[1],"x":[1],"tag":[1]})"), expected));
  EXPECT_FALSE(is_complete(get_json_map_slice("{}"), expected));

  // Two channels of one sensor need that sensor once.
  Settings shared = three_channels_one_group();
  shared.Channels[2].SensID = 2;
  auto needed = expected_keys(shared);
  EXPECT_EQ(needed.size(), 3u);
  EXPECT_TRUE(is_complete(get_json_map_slice(R"({"1":[1],"2":[1],"tag":[1]})"), needed));

  // An enabled group without a tag name is cut by row count: nothing to wait for.
  Settings tagless = three_channels_one_group();
  tagless.Health_groups.push_back({3, true, "", ""});
  EXPECT_EQ(expected_keys(tagless), (std::set<std::string>{"1", "2", "3", "tag"}));
}

TEST(Split, MovesTagsOutAndFeedsEveryChannelOfASensor) {
  Settings s = three_channels_one_group();
  s.Channels[2].SensID = 2;
  SensorInfoTable info{{"1", {"a"}}, {"2", {"b", "c"}}, {"9", {"z"}}};
  auto split = split_message(get_json_map_slice(R"({"1":[1,2],"2":[5],"tag":[3,3],"off":[1]})"),
                             s.Health_groups, info);
  EXPECT_EQ(split.tags, (TagTable{{"tag", {3, 3}}}));
  EXPECT_EQ(split.channels["a"], (std::vector<double>{1, 2}));
  EXPECT_EQ(split.channels["b"], (std::vector<double>{5}));
  EXPECT_EQ(split.channels["c"], (std::vector<double>{5}));
  EXPECT_TRUE(split.channels["z"].empty());
  // The lookup of z above inserts it if it was absent, so the four are a, b, c and z; neither tag
  // nor off became a channel.
  EXPECT_EQ(split.channels.size(), 4u);

  // A tag that is also a sensor id is copied, so its channel keeps the values.
  s.Health_groups[0].CycleTagName = "1";
  auto shared = split_message(get_json_map_slice(R"({"1":[4],"2":[5]})"), s.Health_groups, info);
  EXPECT_EQ(shared.tags.at("1"), (std::vector<double>{4}));
  EXPECT_EQ(shared.channels["a"], (std::vector<double>{4}));
}

}  // namespace
}  // namespace Featrix
