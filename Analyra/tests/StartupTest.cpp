// Start-up pieces: the strict configuration reader, the synthetic and
// learned channels, the router, the -redis rule, the cloud environment
// choice, the service checks, the number sort and the dated log.
#include "Startup.h"

#include <gtest/gtest.h>

#include <regex>
#include <tuple>

#include "DatedLog.h"
#include "Router.h"
#include "rootcause/TaskControl.h"
#include "support/ManualClock.h"
#include "support/PlantedFifo.h"
#include "support/TempDir.h"

namespace {

using namespace Analyra;

// Both channels belong to group 1, which is why ServiceChecks counts two. The first has AILocation
// but no InputLocation and the second the reverse, which the -redis table uses; PdM is left out so
// that its default shows.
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
  // A value of the wrong type is refused, not converted: "1" in quotes is no whole number, nor is
  // 30.5 or true. The last text breaks off, so there is no field to name and its path is empty.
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
  // An empty config folder here is enough to end the fallback, though the parent still has a
  // readable file: the folder decides, not the file. The failure is then one of reading, not of
  // parsing.
  std::filesystem::create_directories(dir.path() / "lib/config");
  auto missing = read_config();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text.rfind("config reading", 0), 0u);
}

TEST(Startup, SyntheticLearnedAndNqosChannels) {
  Config c = decode_config(kConfig).value();
  append_security_channels(c);
  // 2 configured, 14 security and 6 monitoring channels. The numbers run on across both kinds, so
  // added channel n stands at index n + 2: monitoring_14 at 16.
  ASSERT_EQ(c.Channels.size(), 22u);
  EXPECT_EQ(c.Channels[2].ChanName, "security_0");
  EXPECT_EQ(c.Channels[15].ChanName, "security_13");
  EXPECT_EQ(c.Channels[16].ChanName, "monitoring_14");
  EXPECT_EQ(c.Channels[16].Group, 2);
  EXPECT_EQ(c.Channels[21].ChanName, "monitoring_19");

  // The outer keys are groups, the inner ones channel ids. Groups and ids come out in numeric
  // order, 3 before 11, whereas the name keeps the key's text: 2147483648, one more than a 32-bit
  // int holds, becomes ChanId 0 with its name intact.
  auto learned = channels_from_feed(
      R"({"10":{"11":0,"3":0},"2":{"5":0},"1":{"7":0},"x":{"4":0},"99999999999":{"2147483648":0}})");
  ASSERT_TRUE(learned.ok()) << learned.error().text;
  std::vector<std::tuple<int, int, std::string>> got;
  for (const auto& ch : learned.value()) got.push_back({ch.Group, ch.ChanId, ch.ChanName});
  // Ids beyond 32 bits read 0, as texts that are not numbers, and sort last
  // as the 64-bit value they are.
  EXPECT_EQ(got, (std::vector<std::tuple<int, int, std::string>>{
                     {0, 4, "4"}, {1, 7, "7"}, {2, 5, "5"}, {10, 3, "3"}, {10, 11, "11"}, {0, 0, "2147483648"}}));

  auto nqos = NqosChannels();
  ASSERT_EQ(nqos.size(), 9u);
  EXPECT_EQ(nqos.front().ChanName, "rssi");
  EXPECT_EQ(nqos.back().ChanName, "detachduration");
  EXPECT_EQ(nqos.back().ChanId, 9);
  EXPECT_EQ(nqos.back().AILocation, "127.0.0.1:5005");
}

TEST(Startup, LearningRefusesWhatItCannotLearnFrom) {
  struct Case {
    std::string payload;
    const char* reason;
  };
  std::string many = "{";
  // The loop runs to the limit inclusive, one key too many. The values are numbers, which alone
  // would end in "no channel", so the count has to be tested before that verdict.
  for (std::size_t i = 0; i <= kMaxLearnedChannels; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\":1";
  many += "}";
  // The blanks of the last case are not JSON either, yet the size is reported, so it is checked
  // before parsing. 100000 open brackets must end in an error, since a parser that recurses per
  // level could run out of stack.
  for (const Case& c : {Case{"garbage", "not valid JSON"},
                        {"{\"1\":" + std::string(100000, '[') + std::string(100000, ']') + "}", "nested deeper"},
                        {"[1]", "not a JSON object"},
                        {"{}", "no channel"},
                        {R"({"1":5,"2":{}})", "no channel"},
                        {many, "more than 4096"},
                        {std::string(kMaxFeedPayloadBytes + 1, ' '), "larger than"}}) {
    std::vector<std::string> log;
    auto got = channels_from_feed(c.payload, &log);
    ASSERT_FALSE(got.ok()) << c.payload.substr(0, 40);
    EXPECT_NE(got.error().text.find(c.reason), std::string::npos) << got.error().text;
    EXPECT_TRUE(log.empty());
  }
  // The progress lines of a large message stay within their bound.
  std::string wide = "{";
  for (int i = 0; i < 2000; ++i) wide += (i ? ",\"" : "\"") + std::to_string(i) + "\":{\"1\":0}";
  wide += "}";
  std::vector<std::string> log;
  auto got = channels_from_feed(wide, &log);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().size(), 2000u);
  std::size_t bytes = 0;
  for (const auto& l : log) bytes += l.size();
  EXPECT_LT(bytes, kMaxLearningLogBytes + kMaxLearningLineBytes + 100);
  EXPECT_NE(log.back().find("further progress lines left out"), std::string::npos);
}

TEST(Startup, RouterSortsGroupsAsText) {
  std::vector<Configuration::Channel> chans(3);
  chans[0].Group = 2, chans[0].ChanName = "x";
  chans[1].Group = 10, chans[1].ChanName = "y";
  chans[2].Group = 1, chans[2].ChanName = "z";
  Router r = read_router(chans, false, "");
  // Sorted as text, 10 comes before 2. channels runs parallel to groups, so channels[1] belongs to
  // group 10.
  EXPECT_EQ(r.groups, (std::vector<std::string>{"1", "10", "2"}));
  EXPECT_EQ(r.channels[1][0].name, "y");
  EXPECT_TRUE(read_router({}, false, "").groups.empty());
  // With the flag set, group 10 vanishes and group 2 starts with monitoring_14 instead of x: the
  // groups no longer follow from chans. The address passed in becomes that of monitoring_14.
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
  // The first flag is treated as the default and leaves the configured port 6001 in place; another
  // address replaces it. One colon is required, so a flag with none and a flag with two are both
  // refused.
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
  // A known name in the last argument wins over the url; an unknown one such as "other" is passed
  // over and the url decides. The url comparison minds upper and lower case, so the STG spelling
  // falls back to prod.
  for (const Case& c : {Case{"", nullptr, "prod"}, {"https://stg", nullptr, "cloud-stg"}, {"https://vel", nullptr, "velmora"},
                        {"https://stg", "prod", "prod"}, {"https://stg", "quorvex-stg", "prod"},
                        {"https://stg", "other", "cloud-stg"}, {"", "velmora", "velmora"}, {"", "cloud-stg", "cloud-stg"},
                        {"https://STG", nullptr, "prod"}}) {
    EXPECT_EQ(choose_environment(c.url, "https://stg", "https://vel", c.rc), c.env) << c.url << " " << (c.rc ? c.rc : "-");
  }
  // An empty url equals an empty selector here, and that match must not choose cloud-stg.
  EXPECT_EQ(choose_environment("", "", "", nullptr), "prod");  // no selectors installed
}

Config c0() { return decode_config(kConfig).value(); }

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

  // Negative nominals would be published as days to maintenance and
  // remaining life; zero is a nominal the model runs with.
  struct Case {
    double DTNM, RL;
    const char* error;  // nullptr: taken
  };
  for (const Case& k : {Case{-1, 365, "DTNM must not be negative"}, {90, -1, "Advanced.RL must not be negative"},
                        {0, 0, nullptr}}) {
    // g must be a copy: the temporary vector that front() refers into is gone at the end of this
    // statement.
    GroupParams g = group_params(c0()).front();
    g.DTNM = k.DTNM;
    g.RLnom = k.RL;
    auto v = validate_service({g});
    EXPECT_EQ(v.ok(), k.error == nullptr) << k.DTNM << " " << k.RL;
    if (k.error) {
      EXPECT_EQ(v.error().text, std::string("Health group 1: ") + k.error);
    }
  }
}

TEST(Startup, SigmaWarnBeyondSinglePrecisionIsRefused) {
  // 3.4028235e38 as a double lies slightly above the largest float but rounds to it, so it has to
  // pass; a plain comparison of the double with that maximum would refuse it.
  for (const char* value : {"5", "3.4028235e38", "-3.4028235e38"}) {
    Config c = decode_config(std::string(R"({"Channels":[{"ChanName":"flow","SigmaWarn":)") + value + "}]}").value();
    EXPECT_TRUE(validate_settings(c).ok()) << value;
  }
  for (const char* value : {"3.5e38", "-1e39", "1e300"}) {
    Config c = decode_config(std::string(R"({"Channels":[{"ChanName":"flow","SigmaWarn":)") + value + "}]}").value();
    auto st = validate_settings(c);
    ASSERT_FALSE(st.ok()) << value;
    EXPECT_EQ(st.error().text, "Channel flow: SigmaWarn lies beyond the range of a 32-bit float");
  }
}

TEST(Startup, CheckModelCountsOnlyAMissingFileAsNoModel) {
  TestSupport::TempDir dir;
  const std::string root = dir.path().string() + "/";
  rootcause::EngineSettings settings;
  settings.root = root;
  rootcause::RootCauseEngine engine(std::move(settings));
  EXPECT_FALSE(engine.CheckModel("1"));
  dir.write("data/roots/1/types/Normal/signature.csv", "1,2\n");
  dir.write("data/roots/1/types/Normal/stats.csv", "1,2\n");
  EXPECT_FALSE(engine.CheckModel("1"));  // a Normal type whose first write was cut short
  // meta.csv completes the type. The same engine now changes its answer, so CheckModel looks at
  // the disk again rather than keeping what it found first.
  dir.write("data/roots/1/types/Normal/meta.csv", "0,20,Normal,,0,1,1.0\n");
  EXPECT_TRUE(engine.CheckModel("1"));
  // A store that cannot be read (here a link that loops) is no reason for a
  // training run.
  std::filesystem::create_directories(dir.path() / "data/roots/2/types");
  // The target is relative to the link's own folder, so the link points to itself and following it
  // fails with an error other than "not found".
  std::filesystem::create_directory_symlink("Normal", dir.path() / "data/roots/2/types/Normal");
  EXPECT_TRUE(engine.CheckModel("2"));
  EXPECT_FALSE(engine.CheckModel("../1"));
}

TEST(Startup, SortNumbersIsTotalAndStable) {
  std::vector<std::string> v{"10", "x", "2", "-1", "y", "2", "abc1"};
  EXPECT_FALSE(sortNumbers(v).empty());
  // Numbers go by value, so 2 comes before 10; texts that are not numbers follow in their original
  // order, which puts abc1 last.
  EXPECT_EQ(v, (std::vector<std::string>{"-1", "2", "2", "10", "x", "y", "abc1"}));
  std::vector<std::string> many;
  // Every third text is like -3n, the rest are numbers from 499 down to 1. If the leading digits
  // of a text were read as its number, -498n would come first instead of 1.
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
  // \1 repeats the first stamp, which holds because the clock is not moved between the calls. The
  // break inside the first text is written as it is, so its second line has no stamp; the kind
  // Other gets no mark.
  const std::regex line(
      "^(\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} )\\[!\\] boom \nAttempting again\n"
      "\\1\\[-\\] fine\n\\1\\[\\*\\] look\n\\1plain\n$");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

// A FIFO planted at the dated log's name: the line is dropped at once, not
// held until a reader comes; a plain file there takes lines again.
TEST(Startup, DatedLogLinesDoNotWaitOnAFifo) {
  TestSupport::TempDir dir;
  std::filesystem::create_directories(dir.path() / "data/logs");
  TestSupport::ManualClock clock;
  const std::string root = dir.path().string() + "/";
  const std::string path = dated_log_path(clock.now(), root);
  {
    // Opening a FIFO for writing normally blocks until a reader opens it, so a plain blocking open
    // in Ilog would hang here.
    TestSupport::PlantedFifo fifo(path);
    Ilog("lost", "Error", clock, root);
    EXPECT_FALSE(fifo.released());
  }
  std::filesystem::remove(path);
  Ilog("kept", "Info", clock, root);
  // The match covers the whole file, so the lost line was dropped, not kept back and written
  // later.
  EXPECT_TRUE(std::regex_match(dir.read(path.substr(root.size())),
                               std::regex("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \\[-\\] kept\n")));
}

}  // namespace
