// Start-up pieces: the strict configuration reader, the synthetic and
// learned channels, the router, the -redis rule, the cloud environment
// choice, the service checks, the number sort and the dated log.
#include "Startup.h"

#include <gtest/gtest.h>

#include <regex>

#include "DatedLog.h"
#include "Router.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"

namespace {

using namespace Analyra;

const char* kConfig = R"({"General":{"APIkey":"k"},"AI_general":{"HealthScoreDelay":0},
  "Health_groups":[{"GroupID":1,"DTNM":30,"Hysteresis":4,"Hysteresis2":5,"Memory":0.9,"Aging":0.1,
                    "Rootcause":{"Enabled":true,"ClusterLimit":3}}],
  "Importer":{"Type":5},
  "Channels":[{"ChanId":1,"ChanName":"a","Group":1,"AILocation":"127.0.0.1:6001","FE_order":[{"FuncID":1,"FuncParam":["x"]}]},
              {"ChanId":2,"ChanName":"b","Group":1,"InputLocation":"h:1"}]})";

TEST(Startup, StrictDecodeTable) {
  auto ok = decode_config(kConfig);
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  EXPECT_TRUE(ok.value().Health_groups[0].RootCause.Enabled);
  EXPECT_EQ(ok.value().Health_groups[0].RootCause.ClusterLimit, 3);
  struct Case {
    const char* text;
    const char* path;
  };
  for (const Case& c : {Case{R"({"Health_groups":[{"GroupID":"1"}]})", "Health_groups[0].GroupID"},
                        {R"({"Health_groups":[{"GroupID":1,"DTNM":30.5}]})", "Health_groups[0].DTNM"},
                        {R"({"Channels":[{"Group":true}]})", "Channels[0].Group"},
                        {R"({"General":)", ""}}) {
    auto bad = decode_config(c.text);
    ASSERT_FALSE(bad.ok()) << c.text;
    EXPECT_EQ(bad.error().text.rfind(std::string("config parsing") + c.path, 0), 0u) << bad.error().text;
  }
}

TEST(Startup, ConfigFileFallsBackToTheParentFolder) {
  TestSupport::TempDir dir;
  dir.write("config/config.json", kConfig);
  std::filesystem::create_directories(dir.path() / "lib");
  {
    TestSupport::ScopedCwd cwd(dir.path() / "lib");
    EXPECT_EQ(config_path(), "..//config/config.json");
    EXPECT_TRUE(read_config().ok());
  }
  TestSupport::ScopedCwd cwd(dir.path() / "lib");
  std::filesystem::create_directories(dir.path() / "lib/config");
  auto missing = read_config();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text.rfind("config reading", 0), 0u);
}

TEST(Startup, SyntheticLearnedAndNqosChannels) {
  Config c = decode_config(kConfig).value();
  append_security_channels(c);
  ASSERT_EQ(c.Channels.size(), 22u);
  EXPECT_EQ(c.Channels[2].ChanName, "security_0");
  EXPECT_EQ(c.Channels[15].ChanName, "security_13");
  EXPECT_EQ(c.Channels[16].ChanName, "monitoring_14");
  EXPECT_EQ(c.Channels[16].Group, 2);
  EXPECT_EQ(c.Channels[21].ChanName, "monitoring_19");

  auto learned = channels_from_feed(R"({"10":{"11":0,"3":0},"2":{"5":0},"1":{"7":0},"x":{"4":0}})");
  std::vector<std::pair<int, std::string>> got;
  for (const auto& ch : learned) got.push_back({ch.Group, ch.ChanName});
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{0, "4"}, {1, "7"}, {2, "5"}, {10, "3"}, {10, "11"}}));
  EXPECT_TRUE(channels_from_feed("garbage").empty());

  auto nqos = NqosChannels();
  ASSERT_EQ(nqos.size(), 9u);
  EXPECT_EQ(nqos.front().ChanName, "rssi");
  EXPECT_EQ(nqos.back().ChanName, "detachduration");
  EXPECT_EQ(nqos.back().ChanId, 9);
  EXPECT_EQ(nqos.back().AILocation, "127.0.0.1:5005");
}

TEST(Startup, RouterSortsGroupsAsText) {
  std::vector<Configuration::Channel> chans(3);
  chans[0].Group = 2, chans[0].ChanName = "x";
  chans[1].Group = 10, chans[1].ChanName = "y";
  chans[2].Group = 1, chans[2].ChanName = "z";
  Router r = read_router(chans, false, "");
  EXPECT_EQ(r.groups, (std::vector<std::string>{"1", "10", "2"}));
  EXPECT_EQ(r.channels[1][0].name, "y");
  EXPECT_TRUE(read_router({}, false, "").groups.empty());
  Router sec = read_router(chans, true, "h:1");
  EXPECT_EQ(sec.groups, (std::vector<std::string>{"1", "2"}));
  ASSERT_EQ(sec.channels[0].size(), 26u);
  EXPECT_EQ(sec.channels[0][13].name, "security_13");
  EXPECT_EQ(sec.channels[0][25].name, "Normara");
  EXPECT_EQ(sec.channels[1].front().name, "monitoring_14");
  EXPECT_EQ(sec.channels[1].front().address, "h:1");
}

TEST(Startup, RedisFlagTable) {
  struct Case {
    const char* flag;
    bool ok;
    const char* location;
  };
  for (const Case& c : {Case{"127.0.0.1:5005", true, "127.0.0.1:6001"}, {"localhost:6000", true, "localhost:6000"},
                        {"localhost", false, ""}, {"a:b:c", false, ""}}) {
    Config cfg = decode_config(kConfig).value();
    auto st = updateRedisConfig(c.flag, cfg);
    EXPECT_EQ(st.ok(), c.ok) << c.flag;
    if (!st.ok()) {
      EXPECT_EQ(st.error().text, "Invalid redis location flag");
      continue;
    }
    EXPECT_EQ(cfg.Channels[0].AILocation, c.location) << c.flag;
    if (std::string(c.flag) != "127.0.0.1:5005") {
      EXPECT_EQ(cfg.Channels[1].InputLocation, c.flag);
    }
  }
}

TEST(Startup, EnvironmentChoiceTable) {
  struct Case {
    const char* url;
    const char* rc;
    const char* env;
  };
  for (const Case& c : {Case{"", nullptr, "prod"}, {"https://stg", nullptr, "cloud-stg"}, {"https://vel", nullptr, "velmora"},
                        {"https://stg", "prod", "prod"}, {"https://stg", "quorvex-stg", "prod"},
                        {"https://stg", "other", "cloud-stg"}, {"", "velmora", "velmora"}, {"", "cloud-stg", "cloud-stg"},
                        {"https://STG", nullptr, "prod"}}) {
    EXPECT_EQ(choose_environment(c.url, "https://stg", "https://vel", c.rc), c.env) << c.url << " " << (c.rc ? c.rc : "-");
  }
  EXPECT_EQ(choose_environment("", "", "", nullptr), "prod");  // no selectors installed
}

TEST(Startup, ServiceChecks) {
  Config c = decode_config(kConfig).value();
  auto groups = group_params(c);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].channels, 2);
  EXPECT_EQ(groups[0].PdM, "0");
  EXPECT_TRUE(validate_service(groups).ok());
  EXPECT_FALSE(validate_service({}).ok());
  groups.push_back(groups[0]);
  EXPECT_FALSE(validate_service(groups).ok());  // twice
  groups.back().GroupID = 5;
  groups.back().channels = 0;
  auto st = validate_service(groups);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text.find("Health group 5"), std::string::npos);
}

TEST(Startup, SortNumbersIsTotalAndStable) {
  std::vector<std::string> v{"10", "x", "2", "-1", "y", "2", "abc1"};
  EXPECT_FALSE(sortNumbers(v).empty());
  EXPECT_EQ(v, (std::vector<std::string>{"-1", "2", "2", "10", "x", "y", "abc1"}));
  std::vector<std::string> many;
  for (int i = 0; i < 500; ++i) many.push_back(std::to_string(i % 3 ? 500 - i : -i) + (i % 3 ? "" : "n"));
  (void)sortNumbers(many);
  EXPECT_EQ(many.front(), "1");
}

TEST(Startup, DatedLogLines) {
  TestSupport::TempDir dir;
  std::filesystem::create_directories(dir.path() / "data/logs");
  TestSupport::ManualClock clock;
  const std::string root = dir.path().string() + "/";
  Ilog("boom \nAttempting again", "Error", clock, root);
  Ilog("fine", "Info", clock, root);
  Ilog("look", "Alert", clock, root);
  Ilog("plain", "Other", clock, root);
  const std::string path = dated_log_path(clock.now(), root);
  EXPECT_TRUE(std::regex_search(path, std::regex("data/logs/analytics-\\d{4}-\\d{2}-\\d{2}\\.log$"))) << path;
  const std::string text = dir.read(path.substr(root.size()));
  const std::regex line(
      "^(\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} )\\[!\\] boom \nAttempting again\n"
      "\\1\\[-\\] fine\n\\1\\[\\*\\] look\n\\1plain\n$");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

}  // namespace
