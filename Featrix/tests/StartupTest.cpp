/*
 * Checks how startup turns switches and a configuration record into channels and settings. The
 * switch table yields the redis text, apply_redis_flag writes it into the locations of a channel
 * list it changes in place, and settings_from flattens the nested record. nqos_channels supplies a
 * built-in list that goes through the same flag handling. Each test builds its own data, so none
 * depends on another having run.
 */
#include "Startup.h"

#include <gtest/gtest.h>

namespace Featrix {
namespace {

std::vector<Configuration::Channel> two_channels() {
  Configuration::Channel a, b;
  a.ChanName = "a";
  a.InputLocation = "10.0.0.1:6379";
  a.AILocation = "10.0.0.2:6379";
  // Not `= "b"`: g++ 12 for 32-bit ARM warns falsely (-Wrestrict) about
  // that assignment once inlined here.
  b.ChanName = std::string(1, 'b');
  return {a, b};
}

TEST(RedisFlag, DefaultKeepsLocationsOtherTextsMustBeHostAndPort) {
  auto channels = two_channels();
  // The switch's default text counts as no choice made: the call succeeds and both locations stay
  // as configured.
  ASSERT_TRUE(apply_redis_flag("127.0.0.1:5005", channels).ok());
  EXPECT_EQ(channels[0].InputLocation, "10.0.0.1:6379");
  EXPECT_EQ(channels[0].AILocation, "10.0.0.2:6379");

  ASSERT_TRUE(apply_redis_flag("localhost:6379", channels).ok());
  for (const auto& c : channels) {
    EXPECT_EQ(c.InputLocation, "localhost:6379");
    EXPECT_EQ(c.AILocation, "localhost:6379");
  }
  // Exactly one colon must part host from port; the last text begins with the default but gets no
  // exemption. Each text needs a fresh list, because the one above already holds localhost and
  // could not show that a refusal leaves the location alone.
  for (const char* bad : {"localhost", "a:b:c", "", "127.0.0.1:5005:1"}) {
    auto again = two_channels();
    auto status = apply_redis_flag(bad, again);
    ASSERT_FALSE(status.ok()) << bad;
    EXPECT_EQ(status.error().text, "Invalid redis location flag");
    EXPECT_EQ(again[0].InputLocation, "10.0.0.1:6379");
  }
  auto nqos = nqos_channels();
  ASSERT_TRUE(apply_redis_flag("h:1", nqos).ok());
  for (const auto& c : nqos) EXPECT_EQ(c.AILocation, "h:1");
}

TEST(Nqos, HasTheNineBuiltInChannels) {
  auto channels = nqos_channels();
  ASSERT_EQ(channels.size(), 9u);
  EXPECT_EQ(channels[0].ChanName, "rssi");
  EXPECT_EQ(channels[1].Min, -140);
  EXPECT_EQ(channels[3].Max, 20);
  EXPECT_EQ(channels[8].ChanName, "detachduration");
  // Ids count from 1 and the index from 0: channels[0] must carry 1 as ChanId, SensID and
  // GroupRank, and channels[8] must carry 9.
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const auto& c = channels[i];
    EXPECT_EQ(c.ChanId, static_cast<int>(i + 1));
    EXPECT_EQ(c.SensID, c.ChanId);
    EXPECT_EQ(c.GroupRank, c.ChanId);
    EXPECT_EQ(c.SensName, c.ChanName);
    EXPECT_EQ(c.Group, 1);
    EXPECT_EQ(c.SampleRate, 1000);
    EXPECT_TRUE(c.FE_order.empty());
    EXPECT_EQ(c.InputLocation, "127.0.0.1:5005");
    EXPECT_EQ(c.MeanCalGain, 0.9);
    EXPECT_EQ(c.SigmaAlert, 5);
    EXPECT_EQ(c.BinCount, 10);
  }
}

TEST(Switches, AreRegisteredWithTheirDefaults) {
  SafeRedis::SwitchTable table;
  register_switches(table);
  EXPECT_EQ(table.get_string("redis"), "127.0.0.1:5005");
  // redis takes the next argument as its value, while nqos and train take none; if train took one,
  // it would swallow -redis and h:2 would be left over.
  ASSERT_TRUE(table.parse({"-nqos", "-train", "-redis", "h:2"}).ok());
  EXPECT_TRUE(table.get_bool("nqos"));
  EXPECT_FALSE(table.get_bool("version"));
  EXPECT_EQ(table.get_string("redis"), "h:2");
  EXPECT_FALSE(table.parse({"-bogus"}).ok());
}

TEST(Settings, AreTakenFromTheConfigurationRecord) {
  Configuration::ConfigStruct config;
  // The numbers set here differ from one another, so a value copied into the wrong field shows up
  // below.
  config.AI_general.AiFeedRate = 5000;
  config.AI_general.SplitCounter = 7;
  config.Outlane.SendRaw = false;
  config.General.Hidden_Featrix_Record = true;
  config.Channels = two_channels();
  config.Channels[0].SensID = 4;
  config.Channels[0].FE_order = {{2, {3}}};
  Configuration::HealthGroup g;
  g.GroupID = 9;
  g.RootCause.Enabled = true;
  g.RootCause.CycleTagType = "Accumulative";
  g.RootCause.CycleTagName = "55";
  config.Health_groups = {g};
  Settings s = settings_from(config);
  EXPECT_EQ(s.AiFeedRate, 5000);
  EXPECT_EQ(s.SplitCounter, 7);
  EXPECT_FALSE(s.SendRaw);
  EXPECT_TRUE(s.Record);
  ASSERT_EQ(s.Channels.size(), 2u);
  EXPECT_EQ(s.Channels[0].SensID, 4);
  EXPECT_EQ(s.Channels[0].InputLocation, "10.0.0.1:6379");
  ASSERT_EQ(s.Channels[0].FE_order.size(), 1u);
  EXPECT_EQ(s.Channels[0].FE_order[0].FuncParam, (std::vector<double>{3}));
  ASSERT_EQ(s.Health_groups.size(), 1u);
  EXPECT_EQ(s.Health_groups[0].GroupID, 9);
  EXPECT_EQ(s.Health_groups[0].CycleTagName, "55");
}

}  // namespace
}  // namespace Featrix
