// The installed feature-shaping program against a real redis-server:
// sensor values published by hand become feeds and cycles that this (second)
// process deciphers through the bus wrapper, in pass-through and enciphered
// mode; the start-up switches and the shutdown command.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "SafeRedis_Core/SafeRedis.h"
#include "support/ProgramRunner.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

// Named as the file: the helpers of every file are file-local, under one
// name in each (kApiKey, config()), and a unity batch holds several files.
namespace featrix_scenario {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Goes into the configuration the program reads and into this process's own bus settings. Both
// sides have to hold the same value, or the enciphered run could not be deciphered here. The
// closing checks also search the program's output for it, so it has to be text that would not turn
// up by chance.
const char* kApiKey = "itest-api-key-0123456789abcdef";

// How lib/Featrix runs in an agent root.
const std::string kFeatrix = std::string(QVX_BINARY_DIR) + "/lib/Featrix";
// The working directory matters because the program finds its files by relative path:
// config/config.json is read and data/logs is written below the folder it is started in.
TestSupport::ProgramRunner::Options featrix_options(const fs::path& root,
                                                    std::vector<std::string> args) {
  TestSupport::ProgramRunner::Options options;
  options.args = std::move(args);
  options.cwd = root;
  return options;
}
TestSupport::ProgramRunner start_featrix(const fs::path& root, std::vector<std::string> args) {
  // Returned as a temporary, so the runner is built directly in the caller's variable and is
  // neither copied nor moved.
  return TestSupport::ProgramRunner(kFeatrix, featrix_options(root, std::move(args)));
}

// The exit code of a run, or -1 when it has not ended within `timeout`.
int exit_status(TestSupport::ProgramRunner& run, std::chrono::milliseconds timeout) {
  auto status = run.wait_exit(timeout);
  // -1 differs from the statuses 0, 1 and 2 that the tests expect, so a time-out shows up as a
  // failed comparison.
  return status ? TestSupport::exit_code(*status) : -1;
}

// Input messages are keyed by SensID ("1", "2") and by the cycle tag "99"; feeds are keyed by
// ChanName, the CSV header by SensName. The comma in "Pressure, bar" is there to make the header
// need quoting. `record` is pasted in as a bare JSON boolean. Only temp has a feature step, so
// Pressure shows what a channel looks like without one.
nlohmann::json config(bool record) {
  return nlohmann::json::parse(R"({
    "General": {"APIkey": ")" + std::string(kApiKey) + R"(", "Hidden_Featrix_Record": )" +
                               (record ? "true" : "false") + R"(},
    "AI_general": {"AiFeedRate": 1000, "SplitCounter": 2},
    "Outlane": {"SendRaw": true},
    "Health_groups": [{"GroupID": 1, "RootCause": {"Enabled": true,
        "CycleTagType": "Non-Accumulative", "CycleTagName": "99"}}],
    "Channels": [
      {"ChanId": 1, "ChanName": "temp", "Group": 1, "SampleRate": 1000, "SensID": 1,
       "SensName": "Temperature", "InputLocation": "127.0.0.1:5005",
       "AILocation": "127.0.0.1:5005", "FE_order": [{"FuncID": 2, "FuncParam": [2]}]},
      {"ChanId": 2, "ChanName": "Pressure", "Group": 1, "SampleRate": 1000, "SensID": 2,
       "SensName": "Pressure, bar", "InputLocation": "127.0.0.1:5005",
       "AILocation": "127.0.0.1:5005", "FE_order": []}
    ]})");
}

// Collects the messages of one channel, received through the wrapper.
class Listener {
 public:
  // The subscription is made in the constructor, before the thread starts, because members are
  // initialised in the order they are declared.
  Listener(const SafeRedis::RedisClient& client, const std::string& channel,
           std::function<void(const std::string&)> on_message = {})
      : subscription_(SafeRedis::Subscribe(client, channel, SafeRedis::Custom_decrypt)),
        thread_([this, on_message](std::stop_token stop) {
          while (!stop.stop_requested()) {
            auto got = SafeRedis::Subscriber(subscription_, SafeRedis::Custom_decrypt, stop);
            // No message, for instance after a stop request: go back to the loop's test, which
            // ends the thread if a stop was asked for.
            if (!got) continue;
            // Called before the message is stored and outside the lock. The feed's callback sleeps
            // 30 ms, which would otherwise hold up readers of messages().
            if (on_message) on_message(got.value());
            std::lock_guard lock(mutex_);
            messages_.push_back(got.value());
          }
        }) {}
  // Hands out a copy taken under the lock, as the thread may append while the caller compares.
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  bool wait_count(std::size_t n, std::chrono::milliseconds timeout) const {
    return TestSupport::wait_for([&] { return messages().size() >= n; }, timeout);
  }

 private:
  SafeRedis::Subscription subscription_;
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  // Declared last so that it is destroyed first: its destructor requests the stop and joins while
  // the subscription, the mutex and the vector still exist.
  std::jthread thread_;
};

// The parameter is true for pass-through and false for enciphered messages; both runs expect the
// same deciphered text.
class FeatrixProgram : public ::testing::TestWithParam<bool> {
 protected:
  bool pass_through() const { return GetParam(); }
  void SetUp() override {
    root.write("config/config.json", config(true).dump());
    // Gives this process the mode and key the program will use. It has to come before the test
    // body, whose listeners and heartbeat writes depend on these values.
    SafeRedis::set_process_values(pass_through() ? "QUORVEX_580" : "None", SafeRedis::deviceMAC(),
                                  kApiKey);
  }
  std::vector<std::string> args() const {
    std::vector<std::string> a{"-redis", server.address()};
    // Without -crypto the program runs enciphered, which is what the "None" set in SetUp matches.
    if (pass_through()) a.insert(a.end(), {"-crypto", "QUORVEX_580"});
    return a;
  }
  TestSupport::RedisServer server;
  TestSupport::TempDir root{"featrix-it"};
};

TEST_P(FeatrixProgram, SensorValuesBecomeDecipheredFeedsAndCycles) {
  auto client = SafeRedis::RedisClient(server.address());
  // Stands in for the learning engine: moves its heartbeat as soon as a
  // feed arrives (and once more shortly after, in case the first move came
  // before the program's first poll).
  std::atomic<int> beat{1'700'000'000};
  // Increments first, so every write differs from the one before: 1700000001, then 1700000002. The
  // listener's thread calls this by reference, so `beat` and `client` are declared ahead of `feed`
  // and outlive it.
  auto bump = [&] {
    SafeRedis::Set(client, "Quorvex_Nano_TS", std::to_string(++beat), 0, SafeRedis::Custom_encrypt);
  };
  Listener feed(client, "featrix_data_feed", [&](const std::string&) {
    bump();
    std::this_thread::sleep_for(30ms);
    bump();
  });
  Listener raw(client, "featrix_data_feed_raw");
  Listener cycle(client, "SecretAbnormalCycle_1");
  auto start = client.subscribe("Tessary_Start");
  ASSERT_TRUE(start.ok());

  auto run = start_featrix(root.path(), args());
  // Redis keeps nothing for late subscribers, so a value published before the program listens
  // would be lost.
  ASSERT_TRUE(server.wait_for_subscribers("SensorValues", 1, 30000)) << run.output() << run.errors();
  auto publish = [&](const std::string& payload) { server.command({"PUBLISH", "SensorValues", payload}); };
  publish(R"({"1":[10]})");  // incomplete: skipped
  // temp is averaged over its last two values: 10, then (10+20)/2 = 15, then (20+30)/2 = 25.
  // Pressure averages the values within one message, so [1,3] gives 2.
  publish(R"({"1":[10],"2":[1],"99":[1]})");
  publish(R"({"1":[20],"2":[1,3],"99":[1]})");
  publish(R"({"1":[30],"2":[3],"99":[2]})");

  ASSERT_TRUE(feed.wait_count(3, 60s)) << run.output();
  ASSERT_TRUE(cycle.wait_count(1, 10s));
  ASSERT_TRUE(raw.wait_count(3, 10s));
  EXPECT_EQ(feed.messages(), (std::vector<std::string>{R"({"Pressure":1,"temp":10})",
                                                       R"({"Pressure":2,"temp":15})",
                                                       R"({"Pressure":3,"temp":25})"}));
  // The raw feed carries the value before the feature step: 30 here, where the shaped feed has 25.
  EXPECT_EQ(raw.messages().at(2), R"({"Pressure":3,"temp":30})");
  // The cycle holds the two rows with tag 1, as many as SplitCounter asks for. Row values follow
  // the order of the channels in the configuration (temp, Pressure), while the feed's object has
  // its keys sorted by name.
  EXPECT_EQ(cycle.messages().at(0), R"({"0":[10,1],"1":[15,2]})");
  auto started = start.value().receive_for(10s);
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started.value(), "start");
  // The stamp is a plain key holding a signed 32-bit number.
  std::string stamp = server.command({"GET", "Featrix_Nano_TS"});
  // Parsed as long long so that a stamp outside the 32-bit range reaches the two checks below
  // instead of being cut to fit.
  long long stamp_value = std::stoll(stamp);
  EXPECT_GE(stamp_value, INT32_MIN);
  EXPECT_LE(stamp_value, INT32_MAX);

  // Accepted input was recorded, tags included.
  std::string csv = root.read("data/logs/input.csv");
  std::istringstream lines(csv);
  std::string header, first;
  std::getline(lines, header);
  std::getline(lines, first);
  EXPECT_EQ(header, "Timestamp,Temperature,\"Pressure, bar\",99");
  // Temperature, pressure and tag with four decimals, after the time stamp, whose value is not
  // checked.
  EXPECT_NE(first.find(",10.0000,1.0000,1.0000"), std::string::npos) << first;
  // The header and three rows; the incomplete first message leaves no row.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4);
  struct stat st {};
  ASSERT_EQ(::stat((root.path() / "data/logs/input.csv").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // "Terminate" on the plain shutdown channel ends the program with status 2.
  ASSERT_TRUE(server.wait_for_subscribers("Activation_Result", 1, 10000));
  server.command({"PUBLISH", "Activation_Result", "Terminate"});
  EXPECT_EQ(exit_status(run, 30s), 2);
  EXPECT_NE(run.errors().find("Terminate command received. Ending module"), std::string::npos);
  EXPECT_NE(run.output().find("Ready"), std::string::npos);

  // Neither the API key nor the bus key derived from it is ever shown.
  const std::string log = root.read("data/logs/quorvex_Featrix.txt");
  // Shows that the log was written and holds input data, so that finding no secret in it below
  // means something.
  EXPECT_NE(log.find("Intakor Data: "), std::string::npos);
  for (const std::string& secret : {std::string(kApiKey), SafeRedis::bus_key()}) {
    // An empty string is found at position 0 of any text, so the searches below would fail for the
    // wrong reason.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(run.output().find(secret), std::string::npos);
    EXPECT_EQ(run.errors().find(secret), std::string::npos);
    EXPECT_EQ(log.find(secret), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(CryptoModes, FeatrixProgram, ::testing::Values(true, false),
                         [](const auto& param_info) { return param_info.param ? "PassThrough" : "Enciphered"; });

class FeatrixSwitches : public ::testing::Test {
 protected:
  // Recording is off, and each test gets a fresh root with a valid configuration that it may then
  // change or remove.
  void SetUp() override { root.write("config/config.json", config(false).dump()); }
  TestSupport::TempDir root{"featrix-sw"};
};

TEST_F(FeatrixSwitches, VersionUnknownSwitchAndRedisLocationRule) {
  {
    auto run = start_featrix(root.path(), {"-version"});
    EXPECT_EQ(exit_status(run, 30s), 0);
    EXPECT_NE(run.output().find("Featrix Module Version:  2.1.0\n"), std::string::npos) << run.output();
  }
  {
    auto run = start_featrix(root.path(), {"-no-such-switch"});
    // A switch error ends with status 2 and prints the usage, recognised here by its -redis entry;
    // a bad value for a known switch, below, ends with 1.
    EXPECT_EQ(exit_status(run, 30s), 2);
    EXPECT_NE(run.errors().find("-redis"), std::string::npos) << run.errors();
  }
  // One address has no port, the other one colon too many.
  for (const char* bad : {"localhost", "a:b:c"}) {
    auto run = start_featrix(root.path(), {"-crypto", "QUORVEX_580", "-redis", bad});
    EXPECT_EQ(exit_status(run, 30s), 1) << bad;
    EXPECT_NE(run.errors().find("Invalid redis location flag"), std::string::npos) << run.errors();
  }
}

// -h names every switch with a text of its own, the library's too.
TEST_F(FeatrixSwitches, HelpDescribesEverySwitch) {
  auto run = start_featrix(root.path(), {"-h"});
  EXPECT_EQ(exit_status(run, 30s), 0);
  const std::string usage = run.errors();
  for (const char* name : {"QVX_API_KEY", "crypto", "cv", "nqos", "redis", "security", "train", "version"}) {
    // Each entry starts on its own line, indented by two spaces; the leading newline keeps a name
    // mentioned inside another text from matching.
    const std::string entry = std::string("\n  -") + name;
    auto at = usage.find(entry);
    ASSERT_NE(at, std::string::npos) << name << "\n" << usage;
    auto text = usage.find("\n    \t", at + 1);
    ASSERT_NE(text, std::string::npos) << name;
    // The separator is six characters long (newline, four spaces, tab), so text + 6 is the first
    // character of the description. A newline there means the description is empty.
    EXPECT_NE(usage.at(text + 6), '\n') << name << " has no text\n" << usage;
  }
}

TEST_F(FeatrixSwitches, SettingsThatCannotSizeAWindowStopTheStart) {
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> change;
    std::string error;
  };
  // Each case spoils one setting of a valid configuration and gives the exact error line expected.
  const std::vector<Case> cases = {
      {"no sample rate", [](nlohmann::json& c) { c["Channels"][1]["SampleRate"] = 0; },
       "Channel Pressure: SampleRate must be above 0"},
      {"a name with a line break, shown escaped",
       [](nlohmann::json& c) {
         c["Channels"][1]["SampleRate"] = 0;
         // Unescaped, the newline would split the error over two log lines, and \x1b would reach a
         // terminal as a control character.
         c["Channels"][1]["ChanName"] = "Pres\nsure\x1b";
       },
       "Channel Pres\\nsure\\x1B: SampleRate must be above 0"},
      {"a power below every integer",
       [](nlohmann::json& c) {
         // The outer braces make an array of one step, the inner ones an object. The power is the
         // last of the five parameters; 1e300 and -1e300 are refused with different messages,
         // hence two cases.
         c["Channels"][0]["FE_order"] = {{{"FuncID", 1}, {"FuncParam", {0, 1, 0, 10, -1e300}}}};
       },
       "Channel temp: feature step 1 (FuncID 1): power does not fit a 64-bit integer"},
      {"a power beyond the bound",
       [](nlohmann::json& c) {
         c["Channels"][0]["FE_order"] = {{{"FuncID", 1}, {"FuncParam", {0, 1, 0, 10, 1e300}}}};
       },
       "Channel temp: feature step 1 (FuncID 1): power is beyond 1000000"},
      {"no feed period", [](nlohmann::json& c) { c["AI_general"]["AiFeedRate"] = 0; },
       "AI_general.AiFeedRate is 0: the feed period must be at least 1 millisecond"},
      {"no rows per cycle", [](nlohmann::json& c) { c["AI_general"]["SplitCounter"] = 0; },
       "AI_general.SplitCounter is 0: it must be at least 1"},
  };
  TestSupport::RedisServer server;
  for (const auto& c : cases) {
    // Built anew for each case, so that one case's change does not carry over into the next.
    auto cfg = config(false);
    c.change(cfg);
    root.write("config/config.json", cfg.dump());
    auto run = start_featrix(root.path(), {"-crypto", "QUORVEX_580", "-redis", server.address()});
    EXPECT_EQ(exit_status(run, 30s), 1) << c.what;
    // The added newline requires the message to end its line, with nothing after it.
    EXPECT_NE(run.errors().find(c.error + "\n"), std::string::npos) << c.what << run.errors();
    const std::string log = root.read("data/logs/quorvex_Featrix.txt");
    // The root is shared by the cases, but their error texts all differ, so a line left by an
    // earlier case cannot satisfy a later one.
    EXPECT_NE(log.find("[ERROR]: " + c.error + "\n"), std::string::npos) << c.what << log;
  }
}

TEST_F(FeatrixSwitches, VersionStillNeedsAConfigurationFile) {
  // With the file in place the same switch ends with status 0, so the status 2 below comes from
  // its absence.
  fs::remove(root.path() / "config/config.json");
  auto run = start_featrix(root.path(), {"-version"});
  EXPECT_EQ(exit_status(run, 30s), 2);
  EXPECT_EQ(run.output().find("Featrix Module Version"), std::string::npos);
}

// Pass-through runs against a server of their own: what the program does
// when the bus or its input record fails under it.
class FeatrixFaults : public ::testing::Test {
 protected:
  // The configuration has to be written before the program starts. A failed ASSERT here leaves
  // only this helper, not the calling test; `run` is already set by then.
  void start(bool record) {
    root.write("config/config.json", config(record).dump());
    run.emplace(kFeatrix, featrix_options(root.path(), {"-crypto", "QUORVEX_580", "-redis",
                                                        server.address()}));
    ASSERT_TRUE(server.wait_for_subscribers("SensorValues", 1, 30000)) << run->output() << run->errors();
  }
  void publish(const std::string& payload) const {
    server.command({"PUBLISH", "SensorValues", payload});
  }
  TestSupport::RedisServer server;
  TestSupport::TempDir root{"featrix-fault"};
  // Optional because the program starts only once a test has chosen its configuration; declared
  // last so that it is destroyed before the root and the server it uses.
  std::optional<TestSupport::ProgramRunner> run;
};

TEST_F(FeatrixFaults, AnInputRecordThatCannotBeWrittenStopsTheProgram) {
  // A directory under the record's name makes opening it for writing fail even when the tests run
  // as root, which removing write permission would not.
  fs::create_directories(root.path() / "data/logs/input.csv");
  start(true);
  publish(R"({"1":[10],"2":[1],"99":[1]})");
  EXPECT_EQ(exit_status(*run, 30s), 1);
  EXPECT_NE(run->errors().find("Input recording failed: cannot open data/logs/input.csv"),
            std::string::npos)
      << run->errors();
}

TEST_F(FeatrixFaults, ReceivesAgainAfterTheServerWasKilled) {
  start(false);
  server.kill();
  server.start();
  // A restarted server begins without subscribers, so a count of 1 shows that the program itself
  // has subscribed again. It still has the address from its command line, so the server must come
  // back there.
  ASSERT_TRUE(server.wait_for_subscribers("SensorValues", 1, 60000)) << run->output();
  SafeRedis::RedisClient client(server.address());
  auto feed = client.subscribe("featrix_data_feed");
  ASSERT_TRUE(feed.ok());
  // Opened before publishing: a single value is sent, and a feed that went out before this
  // subscription existed would not be repeated for it.
  ASSERT_TRUE(feed.value().open().ok());
  publish(R"({"1":[10],"2":[1],"99":[1]})");
  auto got = feed.value().receive_for(60s);
  ASSERT_TRUE(got.ok()) << run->output();
  EXPECT_EQ(got.value(), R"({"Pressure":1,"temp":10})");
  EXPECT_NE(run->output().find("Receiving on SensorValues failed:"), std::string::npos);
}

}  // namespace
}  // namespace featrix_scenario
