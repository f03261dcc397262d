// The built analytics program's root-cause engine on a bus of its own
// (-redis): the end-to-end golden of the integration-test input, the
// faults of that input that end the run, a training run ended by QVX_END
// that leaves its Normal type, and a bus that goes away while a worker
// waits for cycles.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "SafeRedis_Core/SafeRedis.h"
#include "support/ProgramRunner.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

// Named as the file: the helpers of every file are file-local, under one
// name in each (kApiKey, config()), and a unity batch holds several files.
namespace root_cause_engine_scenario {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string config(int channels = 1) {
  std::string chans;
  for (int c = 1; c <= channels; ++c) {
    chans += std::string(c > 1 ? "," : "") + R"({"ChanId":)" + std::to_string(c) + R"(,"ChanName":"c)" +
             std::to_string(c) + R"(","Group":1,"AILocation":"127.0.0.1:5005","InputLocation":"127.0.0.1:5005"})";
  }
  return R"({"General":{"APIkey":"rootcause-it-key"},
  "AI_general":{"AiFeedRate":1000,"SplitCounter":5,"HealthScoreDelay":0},
  "Health_groups":[
    {"GroupID":1,"Hysteresis":4,"Hysteresis2":5,"Intensity":1,"Memory":0.9,"Noise":0.005,"Aging":0.1,"DTNM":90,
     "Advanced":{"RL":365,"PdM":1,"K":0},"RootCause":{"Enabled":true,"ClusterLimit":0}}],
  "Channels":[)" + chans + "]}";
}

struct Root {
  Root() {
    dir.write("config/config.json", config());
    fs::create_directories(dir.path() / "data/logs");
  }
  void normal() {
    dir.write("data/roots/1/types/Normal/signature.csv", "0,0,0,0,0\n");
    dir.write("data/roots/1/types/Normal/stats.csv", "1,0.5\n");
    dir.write("data/roots/1/types/Normal/meta.csv", "0,20,Normal,,0,0,1.0\n");
    fs::create_directories(dir.path() / "data/roots/1/waves");
  }
  void testCase(const std::string& csv) {
    dir.write("g1.csv", csv);
    dir.write("case.json", R"({"1":"g1.csv"})");
  }
  TestSupport::TempDir dir;
};

TestSupport::ProgramRunner analyra(const fs::path& root, const std::string& redis, std::vector<std::string> more) {
  TestSupport::ProgramRunner::Options o;
  o.args = {"-crypto", "QUORVEX_580", "-redis", redis};
  o.args.insert(o.args.end(), more.begin(), more.end());
  o.cwd = root;
  return TestSupport::ProgramRunner(std::string(QVX_BINARY_DIR) + "/lib/Analyra", o);
}

int exitStatus(TestSupport::ProgramRunner& run) {
  auto status = run.wait_exit(120s);
  return status ? TestSupport::exit_code(*status) : -1;
}

// Cycles of five rows of `value`, the period in each cycle's first record.
std::string cycles(int count, const std::string& value) {
  std::string csv = "time,period,c1\n";
  for (int c = 0; c < count; ++c)
    for (int r = 0; r < 5; ++r) csv += "0," + std::string(r == 0 ? "5" : "") + "," + value + "\n";
  return csv;
}

TEST(RootCauseEngine, IntegrationInputGolden) {
  TestSupport::RedisServer redis;
  Root root;
  root.normal();
  // The initiation cycle, ten unknown cycles clustered into one type, and a
  // last cycle of which only the first row is taken.
  root.testCase(cycles(12, "9"));
  auto run = analyra(root.dir.path(), redis.address(), {"-integration", "-testcase", "case.json"});
  ASSERT_EQ(exitStatus(run), 0) << run.output() << run.errors();
  EXPECT_NE(run.output().find("Integration Completed"), std::string::npos);
  std::string expected = "InitRet,TaskRet,ClusterNum,WaveNum\n";
  for (int w = 1; w <= 9; ++w) expected += "0,3,1," + std::to_string(w) + "\n";
  expected += "0,4,2,0\n";
  EXPECT_EQ(root.dir.read("data/roots/integration/result1.csv"), expected);
  EXPECT_EQ(root.dir.read("data/roots/1/types/1/meta.csv"), "1,10,Type 1,,0,0,1.0\n");
  EXPECT_EQ(root.dir.read("data/roots/1/types/1/signature.csv"), "9.0000,9.0000,9.0000,9.0000,9.0000\n");
  EXPECT_EQ(root.dir.read("data/roots/1/types/1/stats.csv"), "0.0000,0.0000\n");
  EXPECT_TRUE(fs::exists(root.dir.path() / "data/roots/1/waves/1Data.csv"));
  EXPECT_EQ(root.dir.read("data/roots/1/waves/1Data.csv"), "");
  EXPECT_EQ(root.dir.read("data/roots/1/types/Normal/meta.csv"), "0,20,Normal,,0,0,1.0\n");
}

TEST(RootCauseEngine, IntegrationInputFaultsEndTheRunWithTheirRecord) {
  TestSupport::RedisServer redis;
  struct Case {
    const char* name;
    std::string csv;
    std::string caseFile;
    std::string message;
  };
  const Case cases[] = {
      {"period 0", "t,p,c1\n0,1,1\n0,0,1\n", R"({"1":"g1.csv"})", "g1.csv: data record 2: the cycle period 0 is below 1"},
      {"no value", "t,p,c1\n0,1,1\n0,2,1\n0,\n", R"({"1":"g1.csv"})", "g1.csv: data record 3 has 0 values for 1 channels"},
      {"no group", "t,p,c1\n0,1,1\n", R"({"2":"g1.csv"})", "open <nil>: cannot be opened"},
  };
  for (const auto& c : cases) {
    Root root;
    root.normal();
    root.dir.write("g1.csv", c.csv);
    root.dir.write("case.json", c.caseFile);
    auto run = analyra(root.dir.path(), redis.address(), {"-integration", "-testcase", "case.json"});
    EXPECT_EQ(exitStatus(run), 1) << c.name << "\n" << run.output() << run.errors();
    EXPECT_NE(run.errors().find(c.message), std::string::npos) << c.name << "\n" << run.errors();
  }
}

TEST(RootCauseEngine, TrainingRunEndsOnQvxEndAndLeavesItsNormalType) {
  TestSupport::RedisServer redis;
  SafeRedis::set_process_values(SafeRedis::kPassThroughCrypto, "aa:bb", "rootcause-it-key");
  SafeRedis::RedisClient client(redis.address());
  Root root;
  auto run = analyra(root.dir.path(), redis.address(), {});
  ASSERT_TRUE(redis.wait_for_subscribers("SecretAbnormalCycle_1", 1, 60000)) << run.output() << run.errors();
  ASSERT_TRUE(redis.wait_for_subscribers("QVX_END", 1, 60000));
  EXPECT_EQ(redis.subscribers("Cognira_Output"), 0);  // a training run has no analytics
  for (int c = 0; c < 2; ++c) (void)client.publish("SecretAbnormalCycle_1", R"({"0":[1],"1":[2],"2":[3],"3":[4],"4":[5]})");
  ASSERT_TRUE(TestSupport::wait_for([&] { return redis.command({"GET", "rcTrainCounter"}) == "9"; }, 60s))
      << run.output();
  (void)client.publish("QVX_END", "1");
  EXPECT_EQ(exitStatus(run), 0) << run.output() << run.errors();
  EXPECT_EQ(root.dir.read("data/roots/1/types/Normal/meta.csv"), "0,2,Normal,,0,0,1.0\n");
  EXPECT_EQ(root.dir.read("data/roots/1/types/Normal/signature.csv"), "1.0000,2.0000,3.0000,4.0000,5.0000\n");
}

TEST(RootCauseEngine, ABusThatGoesAwayCostsAtMostALogLineASecond) {
  TestSupport::RedisServer redis;
  SafeRedis::set_process_values(SafeRedis::kPassThroughCrypto, "aa:bb", "rootcause-it-key");
  Root root;
  auto run = analyra(root.dir.path(), redis.address(), {});
  ASSERT_TRUE(redis.wait_for_subscribers("SecretAbnormalCycle_1", 1, 60000)) << run.output() << run.errors();
  redis.stop();
  const auto window = 4s;
  std::this_thread::sleep_for(window);  // the window the lines are counted over
  const std::size_t lines = TestSupport::occurrences(run.output(), "no cycle can be received");
  redis.start();
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 6u) << "a receive error must pause, not spin";
  EXPECT_FALSE(run.exited()) << run.errors();
  // Back: a bad cycle is the first one counted.
  ASSERT_TRUE(redis.wait_for_subscribers("SecretAbnormalCycle_1", 1, 60000)) << run.output();
  SafeRedis::RedisClient client(redis.address());
  (void)client.publish("SecretAbnormalCycle_1", R"({"0":[1]})");
  EXPECT_TRUE(TestSupport::wait_for([&] { return redis.command({"GET", "rcCounter"}) == "0"; }, 60s));
  EXPECT_TRUE(TestSupport::wait_for([&] { return redis.command({"GET", "rcBadDataCounter"}) == "0"; }, 60s));
}

}  // namespace
}  // namespace root_cause_engine_scenario
