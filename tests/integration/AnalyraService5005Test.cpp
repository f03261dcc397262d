// The built analytics program: its version line without any configuration,
// a band stream from this (second) process turned into Analytics records on
// the local bus, the offline recompute, a root-cause group without a stored
// model (a training run: no analytics task), the tool modes without a store
// or a cloud, and
// the program under hostile or missing input: deep nesting on the feature
// feed, a band server that is down, groups left out of the band messages
// and group keys that match no health group.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "SafeRedis_Core/SafeRedis.h"
#include "support/Ports.h"
#include "support/ProgramRunner.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

// Named as the file: the helpers of every file are file-local, under one
// name in each (kApiKey, config()), and a unity batch holds several files.
namespace analyra_service_5005_scenario {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string config(bool root_cause) {
  return R"({"General":{"APIkey":"analyra-it-key"},
  "AI_general":{"AiFeedRate":1000,"SplitCounter":5,"HealthScoreDelay":0},
  "Health_groups":[
    {"GroupID":1,"Hysteresis":4,"Hysteresis2":5,"Intensity":1,"Memory":0.9,"Noise":0.005,"Aging":0.1,"DTNM":90,
     "Advanced":{"RL":365,"PdM":1,"K":0},"RootCause":{"Enabled":)" +
         std::string(root_cause ? "true" : "false") + R"(}},
    {"GroupID":2,"Hysteresis":4,"Hysteresis2":5,"Intensity":1,"Memory":0.5,"Noise":0.005,"Aging":0.1,"DTNM":30,
     "Advanced":{"RL":100,"PdM":2,"K":0}}],
  "Channels":[
    {"ChanId":1,"ChanName":"flow","Group":1,"AILocation":"127.0.0.1:5005","InputLocation":"127.0.0.1:5005"},
    {"ChanId":2,"ChanName":"temp","Group":2,"AILocation":"127.0.0.1:5005","InputLocation":"127.0.0.1:5005"}]})";
}

TestSupport::ProgramRunner start(const fs::path& root, std::vector<std::string> args) {
  TestSupport::ProgramRunner::Options options;
  options.args = std::move(args);
  options.cwd = root;
  return TestSupport::ProgramRunner(std::string(QVX_BINARY_DIR) + "/lib/Analyra", options);
}

int exit_status(TestSupport::ProgramRunner& run) {
  auto status = run.wait_exit(60s);
  return status ? TestSupport::exit_code(*status) : -1;
}

fs::path agent_root(TestSupport::TempDir& dir, bool root_cause) {
  dir.write("config/config.json", config(root_cause));
  fs::create_directories(dir.path() / "data/logs");
  fs::create_directories(dir.path() / "data/Exporter/output");
  return dir.path();
}

TEST(AnalyraProgram, VersionToolModesAndOfflineRecompute) {
  TestSupport::TempDir empty;
  auto version = start(empty.path(), {"-version"});
  EXPECT_EQ(exit_status(version), 0);
  EXPECT_EQ(version.output(), "Analyra Version :  2.1.2\n");

  TestSupport::TempDir dir;
  const fs::path root = agent_root(dir, false);
  // Without cloud settings the pull has no list and ends; a bounds run
  // without a stored model fails naming the file; a delete argument without
  // "-" is refused with the usage text. (The modes at work:
  // AnalyraToolModesTest.)
  const struct {
    std::vector<std::string> args;
    int status;
    const char* text;
  } tools[] = {{{"-pull"}, 0, "root-cause federation is off"},
               {{"-bounds", "2-1"}, 1, "signature.csv"},
               {{"-delete", "3"}, 2, "Usage of"}};
  for (const auto& t : tools) {
    auto tool = start(root, t.args);
    EXPECT_EQ(exit_status(tool), t.status) << t.args.front();
    EXPECT_NE((tool.output() + tool.errors()).find(t.text), std::string::npos) << tool.output() << tool.errors();
  }
  // A name that leaves the output folder is refused, even where tables lie
  // ready there for the recompute to read.
  for (const char* g : {"1", "2"}) {
    dir.write(std::string("data/Exporter/x_output_csv_group_") + g + ".csv", "v_L,v_R,v_U,v_HealthScore,v_Alarm\n0,1,2,1,0\n");
  }
  auto escape = start(root, {"-csv", "-autotuner", "../x"});
  EXPECT_EQ(exit_status(escape), 1);
  EXPECT_NE(escape.errors().find("autotuner: only letters, digits, '.', '_' and '-' are allowed"), std::string::npos)
      << escape.errors();
  EXPECT_TRUE(dir.read("data/Exporter/output/HealthScore.csv").empty());

  dir.write("data/Exporter/output/output_csv_group_1.csv", "flow_L,flow_R,flow_U,flow_HealthScore,flow_Alarm\n0,1,2,1,0\n0,1,2,1,0\n");
  dir.write("data/Exporter/output/output_csv_group_2.csv", "temp_L,temp_R,temp_U,temp_HealthScore,temp_Alarm\n0,1,2,1,0\n0,5,2,1,1\n");
  auto csv = start(root, {"-csv"});
  EXPECT_EQ(exit_status(csv), 0) << csv.errors();
  const std::string hs = dir.read("data/Exporter/output/HealthScore.csv");
  EXPECT_EQ(hs.substr(0, 18), "1.000000,1.000000\n") << hs;
  EXPECT_EQ(std::count(hs.begin(), hs.end(), '\n'), 2);
}

TEST(AnalyraProgram, BandStreamBecomesAnalyticsRecords) {
  TestSupport::RedisServer redis(TestSupport::RedisServer::kBusPort);
  SafeRedis::set_process_values(SafeRedis::kPassThroughCrypto, "aa:bb", "analyra-it-key");
  SafeRedis::RedisClient client(redis.address());
  TestSupport::TempDir dir;
  const fs::path root = agent_root(dir, false);
  auto program = start(root, {"-crypto", "QUORVEX_580", "-tessary"});
  ASSERT_TRUE(redis.wait_for_subscribers("Cognira_Output")) << program.output() << program.errors();

  auto sub = client.subscribe("Analytics");
  ASSERT_TRUE(sub.ok());
  const std::string bands =
      R"({"1":{"flow":{"U":10,"R":20,"L":0}},"2":{"temp":{"U":1,"R":0.5,"L":0}}})";
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    (void)client.publish("Cognira_Output", bands);
    auto msg = sub.value().receive_for(i == 0 ? 1500ms : 20000ms);  // the first is the delay
    if (msg) got.push_back(msg.value());
  }
  ASSERT_GE(got.size(), 3u) << program.output() << program.errors();
  auto records = nlohmann::json::parse(got.front());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["GroupId"], 1);
  EXPECT_EQ(records[0]["AbnormalChannels"], nlohmann::json::array({"flow"}));
  EXPECT_EQ(records[1]["AbnormalChannels"], nullptr);
  EXPECT_EQ(records[0]["RootCause"]["Classification"], "");
  EXPECT_EQ(records[0]["DutyRate"], 100);
  EXPECT_EQ(got.front().rfind(R"([{"GroupId":1,"HealthScore":)", 0), 0u) << got.front();
  EXPECT_EQ(client.get("HS_Reset").value(), "0");  // the forced reset of the Tessary mode ran

  const std::string table = dir.read("data/Exporter/output/output_csv_group_1.csv");
  EXPECT_EQ(table.substr(0, table.find('\n')), "flow_L,flow_R,flow_U,flow_HealthScore,flow_Alarm");
  // Severity 1 (t = 1); H = exp(-(0.1 - 0.005) / 0.1) after the forced reset to 1.
  EXPECT_NE(table.find("\n0.000000,20.000000,10.000000,0.386741,1.000000\n"), std::string::npos) << table;
}

TEST(AnalyraProgram, RootCauseGroupWithoutStoredModelStartsNoAnalytics) {
  TestSupport::RedisServer redis(TestSupport::RedisServer::kBusPort);
  TestSupport::TempDir dir;
  const fs::path root = agent_root(dir, true);
  auto program = start(root, {"-crypto", "QUORVEX_580"});
  // A training run: the group's worker waits for cycles and the end of
  // training; nothing listens for bands.
  ASSERT_TRUE(redis.wait_for_subscribers("SecretAbnormalCycle_1")) << program.output() << program.errors();
  ASSERT_TRUE(redis.wait_for_subscribers("QVX_END"));
  EXPECT_EQ(redis.subscribers("Cognira_Output"), 0);
  SafeRedis::RedisClient client(redis.address());
  (void)client.publish("QVX_END", "");
  EXPECT_EQ(exit_status(program), 0);
  EXPECT_NE(program.output().find("no model was saved"), std::string::npos) << program.output();
}

TEST(AnalyraProgram, SettingsOutsideTheirRangeStopTheStart) {
  struct Case {
    const char* from;
    const char* to;
    std::vector<std::string> args;
    const char* message;
  };
  const std::string base = config(false);
  for (const Case& c :
       {Case{R"("ChanName":"flow",)", R"("ChanName":"flow","SigmaWarn":1e39,)", {"-csv"},
             "Channel flow: SigmaWarn lies beyond the range of a 32-bit float"},
        {R"("DTNM":30,)", R"("DTNM":-30,)", {"-crypto", "QUORVEX_580"}, "Health group 2: DTNM must not be negative"},
        {R"("RL":365,)", R"("RL":-1,)", {"-csv"}, "Health group 1: Advanced.RL must not be negative"}}) {
    TestSupport::TempDir dir;
    std::string text = base;
    ASSERT_NE(text.find(c.from), std::string::npos) << c.from;
    text.replace(text.find(c.from), std::string(c.from).size(), c.to);
    dir.write("config/config.json", text);
    fs::create_directories(dir.path() / "data/logs");
    fs::create_directories(dir.path() / "data/Exporter/output");
    auto run = start(dir.path(), c.args);
    EXPECT_EQ(exit_status(run), 1) << c.message << "\n" << run.output() << run.errors();
    EXPECT_NE(run.errors().find(c.message), std::string::npos) << run.errors();
  }
}

// Resident memory of a process in KiB (0 when it cannot be read).
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

TEST(AnalyraProgram, DeepNestingOnTheFeatureFeedIsRefusedAndTheNextMessageLearned) {
  TestSupport::RedisServer redis(TestSupport::RedisServer::kBusPort);
  SafeRedis::RedisClient client(redis.address());
  TestSupport::TempDir dir;
  dir.write("config/config.json", R"({"General":{"APIkey":"analyra-it-key"},
    "AI_general":{"AiFeedRate":1000,"HealthScoreDelay":0},
    "Health_groups":[{"GroupID":1,"Hysteresis":4,"Hysteresis2":5,"Intensity":1,"Memory":0.9,"Noise":0.005,
                      "Aging":0.1,"DTNM":90,"Advanced":{"RL":365,"PdM":0,"K":0}}]})");
  fs::create_directories(dir.path() / "data/logs");
  auto program = start(dir.path(), {"-crypto", "QUORVEX_580", "-security", "-network"});
  ASSERT_TRUE(redis.wait_for_subscribers("featrix_data_feed")) << program.output() << program.errors();
  (void)client.publish("featrix_data_feed", "{\"1\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
  EXPECT_TRUE(program.wait_for_output("nested deeper than", 30s)) << program.output() << program.errors();
  ASSERT_FALSE(program.exited()) << program.errors();
  (void)client.publish("featrix_data_feed", R"({"1":{"7":0.5,"3":1}})");
  ASSERT_TRUE(redis.wait_for_subscribers("Cognira_Output")) << program.output() << program.errors();
  EXPECT_NE(program.output().find("After: [1]"), std::string::npos) << program.output();
}

TEST(AnalyraProgram, AReceiveFailureIsNoBandMessage) {
  TestSupport::RedisServer redis(TestSupport::RedisServer::kBusPort);
  SafeRedis::RedisClient client(redis.address());
  TestSupport::TempDir dir;
  const fs::path root = agent_root(dir, false);
  auto analytics = client.subscribe("Analytics");
  ASSERT_TRUE(analytics.ok());
  // The bands' server is down; Analytics would still go to the local bus.
  const std::string down = "127.0.0.1:" + std::to_string(TestSupport::free_port());
  auto program = start(root, {"-crypto", "QUORVEX_580", "-redis", down});
  EXPECT_TRUE(program.wait_for_output("band messages cannot be received", 60s)) << program.output()
                                                                                << program.errors();
  // No band ever came, so no record may: once it made up a healthy one
  // every second.
  auto got = analytics.value().receive_for(3500ms);
  EXPECT_FALSE(got.ok()) << got.value();
  EXPECT_FALSE(program.exited()) << program.errors();
  EXPECT_EQ(TestSupport::occurrences(program.output(), "band messages cannot be received"), 1u);
}

TEST(AnalyraProgram, GroupsLeftOutOfTheBandMessagesPublishNothing) {
  TestSupport::RedisServer redis(TestSupport::RedisServer::kBusPort);
  SafeRedis::RedisClient client(redis.address());
  TestSupport::TempDir dir;
  const fs::path root = agent_root(dir, false);
  auto program = start(root, {"-crypto", "QUORVEX_580"});
  ASSERT_TRUE(redis.wait_for_subscribers("Cognira_Output")) << program.output() << program.errors();
  auto analytics = client.subscribe("Analytics");
  ASSERT_TRUE(analytics.ok());
  const std::string both = R"({"1":{"flow":{"U":10,"R":5,"L":0}},"2":{"temp":{"U":1,"R":0.5,"L":0}}})";
  auto next = [&](const std::string& bands) {
    (void)client.publish("Cognira_Output", bands);
    auto msg = analytics.value().receive_for(20000ms);
    return msg.ok() ? nlohmann::json::parse(msg.value()) : nlohmann::json();
  };
  (void)client.publish("Cognira_Output", both);  // the delay
  auto first = next(both);
  ASSERT_EQ(first.size(), 2u) << program.output() << program.errors();
  // A fresh root: the days to maintenance of group 2 (PdM 2) count down
  // from its DTNM of 30, not from 0.
  EXPECT_GT(first[1]["DTM"].get<double>(), 29.9);
  EXPECT_LE(first[1]["DTM"].get<double>(), 30.001);

  auto only1 = next(R"({"1":{"flow":{"U":10,"R":5,"L":0}}})");
  ASSERT_EQ(only1.size(), 1u);
  EXPECT_EQ(only1[0]["GroupId"], 1);
  // A message of no configured group gives no record at all; nor do the
  // messages of temp's return after the one that left it out: its bands
  // are held for a return's hold (SplitCounter 5 + 3 band messages). The
  // next record is that of the message after them.
  (void)client.publish("Cognira_Output", R"({"9":{"flow":{"U":10,"R":5,"L":0}}})");
  const std::string temp_back = R"({"2":{"temp":{"U":1,"R":0.5,"L":0}}})";
  for (int held = 0; held < 5 + 3; ++held) (void)client.publish("Cognira_Output", temp_back);
  auto only2 = next(temp_back);
  ASSERT_EQ(only2.size(), 1u) << only2.dump();
  EXPECT_EQ(only2[0]["GroupId"], 2);
  // Group 2's days stood still while it was left out: one step below the
  // first record's value.
  EXPECT_NEAR(only2[0]["DTM"].get<double>(), first[1]["DTM"].get<double>() - 1.6 / 86400, 5e-6);
}

TEST(AnalyraProgram, UnknownGroupKeysCostNeitherMemoryNorALogLineEach) {
  TestSupport::RedisServer redis(TestSupport::RedisServer::kBusPort);
  SafeRedis::RedisClient client(redis.address());
  TestSupport::TempDir dir;
  const fs::path root = agent_root(dir, false);
  auto program = start(root, {"-crypto", "QUORVEX_580"});
  ASSERT_TRUE(redis.wait_for_subscribers("Cognira_Output")) << program.output() << program.errors();
  auto analytics = client.subscribe("Analytics");
  ASSERT_TRUE(analytics.ok());
  const std::string known = R"("1":{"flow":{"U":10,"R":5,"L":0}},"2":{"temp":{"U":1,"R":0.5,"L":0}})";
  auto message = [&](int m) {
    std::string text = "{" + known;
    for (int i = 0; i < 10000; ++i) text += ",\"k" + std::to_string(m * 10000 + i) + "\":{}";
    return text + "}";
  };
  (void)client.publish("Cognira_Output", message(0));  // the delay
  // Two messages first, so that what a message costs while it is read
  // (and the code it runs) is in the baseline.
  for (int m = 1; m <= 2; ++m) {
    (void)client.publish("Cognira_Output", message(m));
    ASSERT_TRUE(analytics.value().receive_for(30000ms).ok()) << program.output() << program.errors();
  }
  const long before = rss_kib(program.pid());
  ASSERT_GT(before, 0);
  int received = 0;
  for (int m = 3; m < 43; ++m) {
    (void)client.publish("Cognira_Output", message(m));
    received += analytics.value().receive_for(30000ms).ok() ? 1 : 0;
  }
  EXPECT_EQ(received, 40) << program.output() << program.errors();
  const long after = rss_kib(program.pid());
  // 400 000 keys kept once took 150 MB.
  EXPECT_LT(after - before, 20 * 1024) << before << " KiB -> " << after << " KiB";
  program.signal(SIGTERM);
  ASSERT_TRUE(program.wait_exit(30s).has_value());
  const std::string log = dir.read("data/logs/quorvex_analytics_infer");
  EXPECT_EQ(TestSupport::occurrences(log, "is not a configured health group"), 8u);
  EXPECT_EQ(TestSupport::occurrences(log, "no further one is named"), 1u);
}

}  // namespace
}  // namespace analyra_service_5005_scenario
