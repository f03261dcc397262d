// The health-analytics program's CSV outputs on a full disk: the offline
// recompute fails clearly and leaves the earlier HealthScore.csv as it
// was, and the exporter table of the cloud model-building mode keeps only
// whole rows when the disk fills under it, the program ending with the
// error. (The program publishes its records on 127.0.0.1:5005, so this
// runs alone with the other tests of that address.)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SafeRedis_Core/SafeRedis.h"
#include "support/ProgramRunner.h"
#include "support/RedisServer.h"
#include "support/SmallDisk.h"
#include "support/TempDir.h"

// Named as the file: the helpers of every file are file-local, under one
// name in each (kApiKey, config()), and a unity batch holds several files.
namespace drills_csv_5005_scenario {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The same key goes into config.json and into this process's SafeRedis values, because the channel
// name and messages the test enciphers must match what the program expects.
const char* kApiKey = "drills-csv-api-key-0123456789abcdef";
// Serves both ways: as the head of the recompute's input table and as the exact start expected of
// the exporter's table. Its five columns are why a whole row has four commas.
const char* kHeader = "flow_L,flow_R,flow_U,flow_HealthScore,flow_Alarm\n";

// One group with one channel: group 1 matches the name output_csv_group_1.csv, and the channel
// name "flow" prefixes the columns of kHeader.
std::string config(const std::string& redis) {
  return R"({"General":{"APIkey":")" + std::string(kApiKey) + R"("},
  "AI_general":{"AiFeedRate":1000,"SplitCounter":5,"HealthScoreDelay":0},
  "Health_groups":[
    {"GroupID":1,"Hysteresis":4,"Hysteresis2":5,"Intensity":1,"Memory":0.9,"Noise":0.005,"Aging":0.1,
     "DTNM":90,"Advanced":{"RL":365,"PdM":1,"K":0},"RootCause":{"Enabled":false}}],
  "Channels":[{"ChanId":1,"ChanName":"flow","Group":1,"AILocation":")" + redis +
         R"(","InputLocation":")" + redis + R"("}]})";
}

// A file that cannot be opened reads as an empty string, so a missing table shows up as a failed
// comparison.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class CsvDrill : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from here and keeps the test body from running, so nothing is written where
  // no small disk can be made.
  void SetUp() override {
    const std::string reason = TestSupport::small_disk_unavailable();
    if (!reason.empty()) GTEST_SKIP() << reason;
    SafeRedis::set_process_values("None", SafeRedis::deviceMAC(), kApiKey);
    root.write("config/config.json", config(server.address()));
    fs::create_directories(root.path() / "data/logs");
    fs::create_directories(output());
  }
  fs::path output() const { return root.path() / "data/Exporter/output"; }
  std::unique_ptr<TestSupport::ProgramRunner> analyra(const TestSupport::SmallDisk& disk,
                                                      std::vector<std::string> args) const {
    std::vector<std::string> argv = {std::string(QVX_BINARY_DIR) + "/lib/Analyra"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv = TestSupport::on_small_disk(disk, argv);
    TestSupport::ProgramRunner::Options options;
    // on_small_disk returns a whole command line: its first element is the program to start, and
    // only the rest are arguments.
    options.args.assign(argv.begin() + 1, argv.end());
    options.cwd = root.path();
    // A key in the environment of the test run must not reach the program; config.json supplies
    // it.
    options.unset_env = {"api_key", "QVX_API_KEY"};
    return std::make_unique<TestSupport::ProgramRunner>(argv.front(), options);
  }

  TestSupport::RedisServer server;
  TestSupport::TempDir root{"qvx-drill-csv"};
  TestSupport::TempDir snapshot{"qvx-drill-csv-after"};
};

TEST_F(CsvDrill, TheRecomputeOnAFullDiskKeepsTheEarlierHealthScores) {
  // Columns are L, R, U, score, alarm: the first reading, 1, lies within 0 to 2, the second, 5,
  // above it with the alarm set.
  root.write("data/Exporter/output/output_csv_group_1.csv",
             std::string(kHeader) + "0,1,2,1,0\n0,5,2,1,1\n");
  const std::string earlier = "0.250000\n0.500000\n";
  root.write("data/Exporter/output/HealthScore.csv", earlier);

  auto run = analyra({output(), snapshot.path(), 64, true}, {"-csv"});
  auto status = run->wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(TestSupport::exit_code(*status), 1) << run->output() << run->errors();
  EXPECT_NE(run->errors().find("No space left on device"), std::string::npos) << run->errors();
  EXPECT_EQ(read_file(snapshot.path() / "HealthScore.csv"), earlier);
  // An unfinished file under another extension would be caught here.
  for (const auto& e : fs::directory_iterator(snapshot.path())) {
    EXPECT_EQ(e.path().extension(), ".csv") << "left behind: " << e.path().filename();
  }
}

TEST_F(CsvDrill, TheExporterTableKeepsOnlyWholeRowsWhenTheDiskFills) {
  // One block: the header and some 85 rows.
  auto run = analyra({output(), snapshot.path(), 4, false}, {"-redis", server.address(), "-tessary"});
  // Redis keeps no published message for later subscribers, so the test waits for the subscription
  // before it sends.
  const std::string channel = SafeRedis::Custom_encrypt(SafeRedis::bus_key(), "Cognira_Output");
  ASSERT_TRUE(server.wait_for_subscribers(channel, 1, 30000)) << run->output() << run->errors();
  SafeRedis::RedisClient client(server.address());
  int sent = 0;
  for (; sent < 400 && !run->exited(); ++sent) {
    SafeRedis::Publish(client, "Cognira_Output", R"({"1":{"flow":{"U":10,"R":20,"L":0}}})",
                       SafeRedis::Custom_encrypt);
    std::this_thread::sleep_for(5ms);
    // At every 20th message, the first included, the program gets up to 50 ms to end; the status
    // is collected after the loop.
    if (sent % 20 == 0) (void)run->wait_exit(50ms);
  }
  auto status = run->wait_exit(30s);
  ASSERT_TRUE(status) << "the program went on writing after the disk was full";
  EXPECT_EQ(TestSupport::exit_code(*status), 1) << run->output() << run->errors();
  EXPECT_NE(run->errors().find("No space left on device"), std::string::npos) << run->errors();

  const std::string table = read_file(snapshot.path() / "output_csv_group_1.csv");
  // rfind from position 0 can match only at the start; the assertion also keeps the substr below
  // within the table.
  ASSERT_EQ(table.rfind(kHeader, 0), 0u) << table;
  std::istringstream lines(table.substr(std::string(kHeader).size()));
  int rows = 0;
  for (std::string line; std::getline(lines, line); ++rows) {
    // L, R and U of the message with six decimals: 9 + 10 + 10 = 29 characters.
    EXPECT_EQ(line.substr(0, 29), "0.000000,20.000000,10.000000,") << "row " << rows + 1 << ": " << line;
    // A row cut inside its last field still has four commas; the newline check after the loop
    // catches that one.
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 4) << "row " << rows + 1 << ": " << line;
  }
  // Without this, a table holding only the header would pass the loop unchecked.
  EXPECT_GT(rows, 10);
  EXPECT_EQ(table.back(), '\n') << "the last row is torn";
  std::cout << "rows kept: " << rows << " of " << sent << " band messages sent\n";
}

}  // namespace
}  // namespace drills_csv_5005_scenario
