// Run tables and start-up settings: group order, output pools and their
// message layout, the security table, the configuration read and the
// checks that refuse settings.
#include <gtest/gtest.h>

#include "Startup.h"
#include "Tables.h"

namespace {

using namespace Cognira;

// The values follow the member order of ChannelSettings, so a member inserted there would shift
// them. The two gains of 0.5 lie within the range that validate_settings accepts.
ChannelSettings table_channel(const std::string& name, int group, const std::string& sink = "h:1") {
  return {name, group, "in:1", sink, 0.5, 0.5, 2, 5};
}

TEST(Tables, InterleavedGroupsAndTwoOutputAddresses) {
  Settings s;
  s.SplitCounter = 2;
  s.Channels = {table_channel("pump", 1), table_channel("fan", 2, "h:2"), table_channel("valve", 1)};
  RunTables t = build_tables(s, RunMode{});
  EXPECT_EQ(list_text(t.groupPool), "[1 2]");
  // Each group lists the rows of its channels in the settings: pump and valve are rows 0 and 2,
  // fan is row 1. The grouped tables below keep that order.
  EXPECT_EQ(list_text(t.ctable), "[[0 2] [1]]");
  EXPECT_EQ(t.grouped_channelName, (std::vector<std::vector<std::string>>{{"pump", "valve"}, {"fan"}}));
  EXPECT_EQ(t.IPpool_sink, (std::vector<std::string>{"h:1", "h:2"}));
  // Indexes into IPpool_sink, one per channel in settings order; grouped_sink_pool holds the same
  // indexes arranged by group.
  EXPECT_EQ(t.row2pool_sink, (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(t.grouped_sink_pool, (std::vector<std::vector<int>>{{0, 0}, {1}}));
  // All three channels share the input in:1, so there is one list of keys, in settings order and
  // not by group.
  EXPECT_EQ(t.keysMget, (std::vector<std::vector<std::string>>{{"pump", "fan", "valve"}}));
  // SplitCounter 2 times the two channels of the first group.
  EXPECT_EQ(t.sf(0), 4u);
  EXPECT_EQ(t.isExecuteModel, 1);
  EXPECT_EQ(t.isBuildModel, 0);
}

TEST(Tables, SecurityEditionUsesTheBuiltInChannels) {
  Settings s;
  s.SplitCounter = 1;
  s.BoundsLimit = true;
  // Nothing of this channel may show up below: neither its name, nor group 7, nor h:9.
  s.Channels = {table_channel("ignored", 7, "h:9")};
  RunMode mode;
  mode.security = true;
  mode.train = true;
  mode.redis = "127.0.0.1:7000";
  RunTables t = build_tables(s, mode);
  // Stops the test here on a wrong count, since the lines below index up to channel 19.
  ASSERT_EQ(t.channelDim, 20);
  EXPECT_EQ(t.channelNames[13], "security_13");
  EXPECT_EQ(t.channelNames[14], "monitoring_14");
  EXPECT_EQ(list_text(t.groupPool), "[1 2]");
  // Channels 0 to 13 form the first group, so the second begins at 14.
  EXPECT_EQ(t.ctable[1].front(), 14);
  // Input and output both take the address given in the run mode.
  EXPECT_EQ(t.IPpool, (std::vector<std::string>{"127.0.0.1:7000"}));
  EXPECT_EQ(t.IPpool_sink, (std::vector<std::string>{"127.0.0.1:7000"}));
  EXPECT_EQ(t.algPar[19], (std::array<float, 6>{0.9f, 0.4f, 4, 5, 0, 0}));
  // Train and BoundsLimit are both set here and give 2; the test above sets neither and gets 0.
  EXPECT_EQ(t.isBuildModel, 2);
}

TEST(Startup, ConfigurationReadPresetsAndErrors) {
  auto read = settings_from_json(R"({"AI_general":{"SplitCounter":3,"TrainingSecs":9,
      "AiFeedRate":50,"BoundsLimit":true},"Channels":[{"ChanName":"a","Group":2,
      "AILocation":"h:1","MeanCalGain":0.9,"SigmaWarn":"x"}]})");
  // SendRaw is not in the text, so this is its preset.
  EXPECT_TRUE(read.settings.SendRaw);
  EXPECT_EQ(read.settings.SplitCounter, 3);
  EXPECT_EQ(read.settings.TrainingSecs, 9);
  EXPECT_EQ(read.settings.StalePeriods, 5);  // the preset
  EXPECT_EQ(settings_from_json(R"({"AI_general":{"StalePeriods":2}})").settings.StalePeriods, 2);
  // The wrongly typed SigmaWarn costs only that field: the channel stays, its other values are
  // read, and the error names the channel by index.
  ASSERT_EQ(read.settings.Channels.size(), 1u);
  EXPECT_EQ(read.settings.Channels[0].MeanCalGain, 0.9);
  ASSERT_EQ(read.errors.size(), 1u);
  EXPECT_EQ(read.errors[0].rfind("config Parsing Channels[0].SigmaWarn", 0), 0u) << read.errors[0];
  auto broken = settings_from_json("{\"AI_general\":");
  ASSERT_EQ(broken.errors.size(), 1u);
  EXPECT_EQ(broken.errors[0].rfind("config Parsing", 0), 0u);
}

TEST(Startup, RedisFlagRule) {
  Settings s;
  s.Channels = {table_channel("a", 1)};
  // This address is accepted but leaves the channel's own output alone, while the next one
  // replaces both input and output.
  EXPECT_TRUE(updateRedisConfg("127.0.0.1:5005", s).ok());
  EXPECT_EQ(s.Channels[0].AILocation, "h:1");
  EXPECT_TRUE(updateRedisConfg("10.0.0.1:6000", s).ok());
  EXPECT_EQ(s.Channels[0].InputLocation, "10.0.0.1:6000");
  EXPECT_EQ(s.Channels[0].AILocation, "10.0.0.1:6000");
  // No colon and two colons: the flag must be one host and one port.
  for (const char* bad : {"localhost", "a:b:c"}) {
    auto st = updateRedisConfg(bad, s);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, "Invalid redis location flag");
  }
}

TEST(Startup, RefusedSettingsTable) {
  Settings good;
  good.SplitCounter = 1;
  good.AiFeedRate = 1000;
  good.Channels = {table_channel("a", 1), table_channel("b", 1)};
  // The base must pass by itself; otherwise the cases below could be refused for a reason other
  // than their single change.
  EXPECT_TRUE(validate_settings(good, false).ok());
  struct Case {
    const char* what;
    void (*change)(Settings&);
  };
  // Each text need only occur somewhere in the message, so some cases give just the setting's
  // name. The largest 32-bit value checks that the size estimate ends in a refusal and does not
  // wrap round to a small number.
  const Case cases[] = {
      {"SplitCounter must be at least 1", [](Settings& s) { s.SplitCounter = 0; }},
      // Two channels in one group: a window of 60000, matrices of 82 GB.
      {"SplitCounter 30000 makes the engine's matrices 82399 MB, larger than its bound of 128 MB",
       [](Settings& s) { s.SplitCounter = 30000; }},
      {"SplitCounter 2147483647 makes the engine's matrices far larger than its bound",
       [](Settings& s) { s.SplitCounter = 2147483647; }},
      {"AiFeedRate must be at least 1 millisecond (it is 0)", [](Settings& s) { s.AiFeedRate = 0; }},
      {"AiFeedRate must be at least 1 millisecond (it is -5)", [](Settings& s) { s.AiFeedRate = -5; }},
      {"StalePeriods must be at least 1 (it is 0)", [](Settings& s) { s.StalePeriods = 0; }},
      {"SigmaWarn must lie within the 32-bit float range", [](Settings& s) { s.Channels[1].SigmaWarn = 1e39; }},
      {"TrainingSecs", [](Settings& s) { s.TrainingSecs = -1; }},
      {"MeanCalGain", [](Settings& s) { s.Channels[1].MeanCalGain = 1.5; }},
      {"StdCalGain", [](Settings& s) { s.Channels[0].StdCalGain = -0.1; }},
      {"SigmaWarn", [](Settings& s) { s.Channels[0].SigmaWarn = -1; }},
      {"used twice", [](Settings& s) { s.Channels[1].ChanName = s.Channels[0].ChanName; }},
  };
  for (const Case& c : cases) {
    Settings s = good;
    c.change(s);
    auto st = validate_settings(s, false);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_NE(st.error().text.find(c.what), std::string::npos) << st.error().text;
  }
  // The channels of a group add up; the security edition's groups are its own.
  Settings wide = good;
  // The size grows with the square of a group's window: doubling 1400 to 2800 takes 45 MB to 179
  // MB, past the bound of 128.
  wide.SplitCounter = 700;  // 2 x 700 = 1400 window values: 45 MB
  EXPECT_TRUE(validate_settings(wide, false).ok());
  wide.Channels.push_back(table_channel("c", 1));  // 2100: 101 MB
  EXPECT_TRUE(validate_settings(wide, false).ok());
  wide.Channels.push_back(table_channel("d", 1));  // 2800: 179 MB
  EXPECT_FALSE(validate_settings(wide, false).ok());
  // Same four channels, but squares are summed per group: 2100² + 700² is 4.9 million against 7.84
  // million for 2800², which brings the total back under the bound.
  wide.Channels.back().Group = 2;  // 2100 and 700: 112 MB
  EXPECT_TRUE(validate_settings(wide, false).ok());
  // The flag switches to the built-in groups, whose first has 14 channels: a window of 9800,
  // whatever channels the settings list.
  EXPECT_FALSE(validate_settings(wide, true).ok());  // 14 x 700
}

}  // namespace
