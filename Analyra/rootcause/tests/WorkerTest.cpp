// The root-cause worker on a real redis-server, with the wrapper in
// pass-through and in enciphered mode, time moved by hand: the rows it
// feeds, the pause key and the counters, bad and malformed cycles, the
// initiation cycle, the end of training, the synchronisation schedule and
// a bus that goes away and comes back.
#include "rootcause/Worker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "EngineFixtures.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "rootcause/EndWatcher.h"
#include "rootcause/fileIO/Writers.h"
#include "support/ManualClock.h"
#include "support/ProgramRunner.h"
#include "support/RedisMonitor.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

namespace {

using namespace Analyra::rootcause;
using namespace EngineTest;
using namespace std::chrono_literals;
namespace Sig = Analyra::Signature;

constexpr auto kWait = 20000ms;

// A federation-off client that counts the listings asked for.
class CountingCloud final : public CloudClient {
 public:
  void SetProfileKey(const std::string&) override {}
  std::string GetAccessToken(std::stop_token) override { return {}; }
  CloudListing GetAllRC(const std::string&, std::stop_token) override {
    ++listings;
    return {};
  }
  PostOutcome PostRC(const Analyra::fileIO::PacketList&, const std::string&, const std::string&,
                     std::stop_token) override {
    return {};
  }
  std::atomic<int> listings{0};
};

// A cloud whose listing lasts until its call is stopped (at most kWait),
// as a server that keeps a reply coming would.
class StallingCloud final : public CloudClient {
 public:
  void SetProfileKey(const std::string&) override {}
  std::string GetAccessToken(std::stop_token) override { return {}; }
  CloudListing GetAllRC(const std::string&, std::stop_token stop) override {
    ++listings;
    std::mutex m;
    std::condition_variable_any never;
    std::unique_lock lock(m);
    never.wait_for(lock, stop, kWait, [] { return false; });
    return {};
  }
  PostOutcome PostRC(const Analyra::fileIO::PacketList&, const std::string&, const std::string&,
                     std::stop_token) override {
    return {};
  }
  std::atomic<int> listings{0};
};

// Records each pause asked for and sleeps a few real milliseconds, so a
// loop that pauses cannot spin.
class PacedSleeper final : public Support::Sleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) override {
    {
      std::lock_guard lock(mu_);
      pauses_.push_back(d);
    }
    std::this_thread::sleep_for(5ms);
    return !stop.stop_requested();
  }
  std::vector<std::chrono::nanoseconds> pauses() const {
    std::lock_guard lock(mu_);
    return pauses_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::nanoseconds> pauses_;
};

struct Fed {
  std::vector<float> row;
  bool last;
};

class Worker : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    SafeRedis::set_process_values(GetParam() ? SafeRedis::kPassThroughCrypto : "None", "aa:bb:cc:dd:ee:ff",
                                  "worker-test-key");
    output.emplace_back(3, true);
    wireContext(context, dir.path(), output, cloud, stamp, clock, console);
    context.redisAddress = redis.address();
    context.SplitCounter = 5;
    context.AiFeedRate = 1000;
    fs::create_directories(dir.path() / "data/roots/3/types");
    fs::create_directories(dir.path() / "data/roots/3/waves");
  }
  void TearDown() override {
    if (thread.joinable()) {
      thread.request_stop();
      thread.join();
    }
  }

  // The name a channel or key has on the bus in this mode.
  static std::string wire(const std::string& name) {
    return SafeRedis::pass_through() ? name : SafeRedis::Custom_encrypt(SafeRedis::bus_key(), name);
  }

  // Group 3 of K channels on empty tables.
  PreparedGroup group(int K, int clusterLimit = 5) {
    PreparedGroup g;
    g.CLUSTER_LIMIT = clusterLimit;
    g.state.arrays = Sig::makeRootCauseLocal(K, clusterLimit);
    g.state.numChannels = K;
    g.state.RCGroupID = 3;
    g.state.channelList.resize(static_cast<std::size_t>(K));
    g.rcVariable = Sig::getRootCausePoint();
    return g;
  }

  // Runs the worker with a recording step (or the real one).
  void start(PreparedGroup g, bool record = true) {
    AnalysisStepFn step = cTaskWrapper2;
    if (record) {
      step = [this](std::span<const float> row, bool last, PreparedGroup&, int& dataCounter, int&,
                    const AnalysisEnv&) {
        ++dataCounter;
        std::lock_guard lock(mu);
        fed.push_back({{row.begin(), row.end()}, last});
        return doneAfter > 0 && fed.size() == doneAfter;
      };
    }
    thread = std::jthread([this, g = std::move(g), step](std::stop_token stop) mutable {
      status = RootcauseMain(std::move(g), context, stop, step);
      finished = true;
    });
    ASSERT_TRUE(redis.wait_for_subscribers(wire("SecretAbnormalCycle_3")));
    ASSERT_TRUE(redis.wait_for_subscribers(wire("QVX_END")));
  }

  void publish(const std::string& channel, const std::string& text) {
    SafeRedis::Publish(client, channel, text, SafeRedis::Custom_encrypt);
  }
  void cycle(const std::string& text) { publish("SecretAbnormalCycle_3", text); }
  static std::string rows(int n, int K, float v = 1.0f) {
    std::string t = "{";
    for (int i = 0; i < n; ++i) {
      t += (i ? ",\"" : "\"") + std::to_string(i) + "\":[";
      for (int k = 0; k < K; ++k) t += (k ? "," : "") + std::to_string(v + static_cast<float>(i));
      t += "]";
    }
    return t + "}";
  }
  std::string key(const std::string& k) const { return redis.command({"GET", k}); }
  bool keyBecomes(const std::string& k, const std::string& v) const {
    return TestSupport::wait_for([&] { return key(k) == v; }, kWait);
  }
  std::vector<Fed> fedRows() {
    std::lock_guard lock(mu);
    return fed;
  }
  std::string store(const std::string& relative) const { return readFile(dir.path() / "data/roots/3" / relative); }

  // Runs a training worker of periods of 3 rows at `printThreshold` whose
  // step reports training done at row `doneAt`, on two cycles; gives what
  // it printed.
  std::string consoleAtTrainingDone(int printThreshold, std::size_t doneAt) {
    context.train = true;
    context.SplitCounter = 3;
    context.run.PrintThreshold = printThreshold;
    doneAfter = doneAt;
    start(group(1));
    cycle(rows(3, 1));
    if (doneAt > 3) cycle(rows(3, 1));
    EXPECT_TRUE(TestSupport::wait_for([&] { return finished.load(); }, kWait));
    thread.join();
    return console.str();
  }

  // Runs an inference worker on a cloud whose listing stalls, calls
  // `stopIt` once the listing is under way, and gives the time the worker
  // took to end after it.
  std::chrono::steady_clock::duration endOfAStalledSync(const std::function<void()>& stopIt) {
    context.cloud = &stalling;
    start(group(1));
    EXPECT_TRUE(TestSupport::wait_for([&] { return stalling.listings == 1; }, kWait));
    const auto asked = std::chrono::steady_clock::now();
    stopIt();
    EXPECT_TRUE(TestSupport::wait_for([&] { return finished.load(); }, kWait));
    const auto took = std::chrono::steady_clock::now() - asked;
    thread.join();
    return took;
  }

  TestSupport::RedisServer redis;
  SafeRedis::RedisClient client{redis.address()};
  TestSupport::TempDir dir;
  TestSupport::ManualClock clock;
  CountingCloud cloud;
  StallingCloud stalling;
  CloudStamp stamp{clock};
  Analyra::OutputList output;
  std::ostringstream console;
  EngineContext context;
  std::mutex mu;
  std::vector<Fed> fed;
  std::size_t doneAfter = 0;  // the recording step reports training done at this row
  Support::Status status;
  std::atomic<bool> finished{false};
  std::jthread thread;
};

INSTANTIATE_TEST_SUITE_P(Crypto, Worker, ::testing::Values(true, false),
                         [](const auto& param_info) { return param_info.param ? "PassThrough" : "Enciphered"; });

TEST_P(Worker, InferenceFeedsEveryCycleButTheFirstAsSinglePrecisionRows) {
  context.run.TESSARY = true;
  start(group(2));
  cycle(rows(12, 2));
  ASSERT_TRUE(keyBecomes("rcCounter", "0"));
  cycle(R"({"0":[1,2],"1":[3.1,4]})");
  ASSERT_TRUE(TestSupport::wait_for([&] { return fedRows().size() == 2; }, kWait));
  auto got = fedRows();
  EXPECT_EQ(got[0].row, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(got[1].row, (std::vector<float>{3.1f, 4.0f}));
  EXPECT_FALSE(got[0].last);
  EXPECT_TRUE(got[1].last);
  EXPECT_EQ(key("rcCounter"), "1");
  EXPECT_EQ(readFile(dir.path() / "data/roots/Tessary/output3.csv"), "Initiation Cycle,12\n");
  EXPECT_EQ(key("rcBadDataCounter"), "(nil)");  // inference counts no bad cycle
}

TEST_P(Worker, OnlyThePauseValueOnePausesTheAnalysis) {
  start(group(1));
  cycle(rows(3, 1));  // the initiation cycle
  ASSERT_TRUE(keyBecomes("rcCounter", "0"));
  TestSupport::RedisMonitor monitor(redis.port());
  const std::string pauseKey = wire("RCPause");
  auto sawPauseRead = [&] {
    for (;;) {
      auto c = monitor.next(static_cast<int>(kWait.count()));
      if (!c) return false;
      if (c->argv.size() == 2 && c->argv[0] == "GET" && c->argv[1] == pauseKey) return true;
    }
  };
  struct Case {
    const char* value;  // nullptr: no key
    bool pauses;
  };
  int counted = 0;
  for (const Case& c : {Case{"1", true}, {"0", false}, {"11", false}, {nullptr, false}, {"1", true}}) {
    if (c.value) SafeRedis::Set(client, "RCPause", c.value, 0, SafeRedis::Custom_encrypt);
    else (void)client.command({"DEL", pauseKey});
    cycle(rows(3, 1));
    ASSERT_TRUE(sawPauseRead()) << (c.value ? c.value : "none");
    if (!c.pauses) {
      ++counted;
      ASSERT_TRUE(keyBecomes("rcCounter", std::to_string(counted))) << (c.value ? c.value : "none");
    }
  }
  // A last cycle shows that the paused ones changed nothing.
  (void)client.command({"DEL", pauseKey});
  cycle(rows(3, 1));
  ASSERT_TRUE(keyBecomes("rcCounter", std::to_string(counted + 1)));
  ASSERT_TRUE(TestSupport::wait_for([&] { return fedRows().size() == 3u * (counted + 1); }, kWait));
}

TEST_P(Worker, TrainingDropsACycleOfTheWrongLengthAsBad) {
  context.train = true;
  context.SplitCounter = 10;
  start(group(2));
  cycle(rows(9, 2));
  ASSERT_TRUE(keyBecomes("rcBadDataCounter", "0"));
  EXPECT_EQ(key("rcCounter"), "0");
  // Malformed cycles count as bad in training as well.
  cycle(R"({"0":[1]})");
  ASSERT_TRUE(keyBecomes("rcBadDataCounter", "1"));
  cycle(rows(10, 2));
  ASSERT_TRUE(TestSupport::wait_for([&] { return fedRows().size() == 10; }, kWait));
  EXPECT_EQ(key("rcCounter"), "2");
  EXPECT_EQ(key("rcBadDataCounter"), "1");
  EXPECT_TRUE(fedRows().back().last);
}

TEST_P(Worker, MalformedCyclesAreDroppedAndLeaveTheInitiationCycleToCome) {
  start(group(2));
  const char* malformed[] = {
      R"({"0":[1,2],"2":[3,4]})", R"({"0":[1,2],"x":[3,4]})", R"({"0":[1,2],"1":[3]})", R"({"0":[1,"a"]})",
      R"({"0":[1,1e39]})",        "{}",                        "not json",               "xxx",
  };
  int n = 0;
  for (const char* m : malformed) {
    cycle(m);
    ASSERT_TRUE(keyBecomes("rcCounter", std::to_string(n++))) << m;
  }
  std::string fifty_one = "{";
  for (int i = 0; i <= 50; ++i) fifty_one += (i ? ",\"" : "\"") + std::to_string(i) + "\":[1,2]";
  cycle(fifty_one + "}");
  ASSERT_TRUE(keyBecomes("rcCounter", std::to_string(n++)));
  cycle(rows(4, 2));  // the initiation cycle
  cycle(rows(4, 2));
  ASSERT_TRUE(TestSupport::wait_for([&] { return fedRows().size() == 4; }, kWait));
  EXPECT_EQ(key("rcCounter"), std::to_string(n + 1));
  EXPECT_EQ(key("rcBadDataCounter"), "(nil)");
}

TEST_P(Worker, EndOfTrainingSavesTheNormalTypeOnceAPeriodHasCompleted) {
  context.train = true;
  context.run.TESSARY = true;  // saved in Tessary mode too
  start(group(1), false);
  cycle(rows(5, 1, 1.0f));
  cycle(rows(5, 1, 2.0f));
  ASSERT_TRUE(keyBecomes("rcTrainCounter", "9"));
  ::testing::internal::CaptureStdout();
  publish("QVX_END", "done");
  ASSERT_TRUE(TestSupport::wait_for([&] { return finished.load(); }, kWait));
  thread.join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(status.ok());
  // Two periods make no mature Normal type: saved all the same, and said.
  EXPECT_NE(out.find("group 3: the Normal type was saved with 2 periods and is not yet mature (20 make it so)"),
            std::string::npos)
      << out;
  EXPECT_EQ(store("types/Normal/meta.csv"), "0,2,Normal,,0,0,1.0\n");
  EXPECT_EQ(store("types/Normal/signature.csv"), "2.0000,3.0000,4.0000,5.0000,6.0000\n");
  EXPECT_TRUE(fs::exists(dir.path() / "data/roots/3/types/Normal/stats.csv"));
}

TEST_P(Worker, EndOfTrainingBeforeAPeriodHasCompletedSavesNothing) {
  context.train = true;
  start(group(1), false);
  cycle(rows(5, 1));
  ASSERT_TRUE(keyBecomes("rcTrainCounter", "4"));
  publish("QVX_END", "");
  ASSERT_TRUE(TestSupport::wait_for([&] { return finished.load(); }, kWait));
  thread.join();
  EXPECT_TRUE(status.ok());
  EXPECT_FALSE(fs::exists(dir.path() / "data/roots/3/types/Normal"));
}

TEST_P(Worker, TrainingDoneEndsTheWorkerAtThatRow) {
  EXPECT_EQ(consoleAtTrainingDone(1, 5), "Training Complete\n");
  EXPECT_EQ(fedRows().size(), 5u);
}

TEST_P(Worker, TrainingDoneAtAPrintThresholdOfZeroPrintsNothing) {
  EXPECT_EQ(consoleAtTrainingDone(0, 3), "");
  EXPECT_EQ(fedRows().size(), 3u);
}

TEST_P(Worker, QvxEndCutsASynchronisationUnderWay) {
  EXPECT_LT(endOfAStalledSync([&] { publish("QVX_END", "done"); }), kWait / 2) << "QVX_END did not cut the listing";
  EXPECT_TRUE(status.ok());
}

TEST_P(Worker, TheTasksStopCutsASynchronisationUnderWay) {
  EXPECT_LT(endOfAStalledSync([&] { thread.request_stop(); }), kWait / 2) << "the stop did not cut the listing";
}

TEST_P(Worker, SynchronisationBeforeTheFirstReceiveThenEvery600Seconds) {
  start(group(1));
  ASSERT_TRUE(TestSupport::wait_for([&] { return cloud.listings == 1; }, kWait));
  // The listing is asked for early in the synchronisation and the stamp is
  // set at its end: time moves only once a received cycle shows that the
  // worker has gone past it, or the stamp would take the moved time.
  cycle(rows(2, 1));
  ASSERT_TRUE(keyBecomes("rcCounter", "0"));
  clock.advance(599s);
  for (int i = 1; i < 3; ++i) {
    cycle(rows(2, 1));
    ASSERT_TRUE(keyBecomes("rcCounter", std::to_string(i)));
  }
  EXPECT_EQ(cloud.listings, 1);
  clock.advance(1s);
  cycle(rows(2, 1));
  ASSERT_TRUE(TestSupport::wait_for([&] { return cloud.listings == 2; }, kWait));
  cycle(rows(2, 1));
  ASSERT_TRUE(keyBecomes("rcCounter", "4"));
  EXPECT_EQ(cloud.listings, 2);
}

TEST_P(Worker, TrainingSynchronisesOnlyAfter600Seconds) {
  context.train = true;
  context.SplitCounter = 2;
  start(group(1));
  cycle(rows(2, 1));
  ASSERT_TRUE(keyBecomes("rcCounter", "0"));
  cycle(rows(2, 1));
  ASSERT_TRUE(keyBecomes("rcCounter", "1"));
  EXPECT_EQ(cloud.listings, 0);
  clock.advance(600s);
  cycle(rows(2, 1));
  ASSERT_TRUE(TestSupport::wait_for([&] { return cloud.listings == 1; }, kWait));
}

TEST_P(Worker, ABusThatGoesAwayIsWaitedForAndNeverCountsAsACycle) {
  PacedSleeper sleeper;
  context.sleeper = &sleeper;
  context.train = true;
  context.SplitCounter = 2;
  start(group(1));
  cycle(rows(2, 1));
  ASSERT_TRUE(keyBecomes("rcCounter", "0"));

  testing::internal::CaptureStdout();
  redis.stop();
  const bool paused = TestSupport::wait_for([&] { return sleeper.pauses().size() >= 6; }, kWait);
  redis.start();
  client = SafeRedis::RedisClient(redis.address());  // the test's own connection went with the server
  ASSERT_TRUE(redis.wait_for_subscribers(wire("SecretAbnormalCycle_3")));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(paused);
  const auto pauses = sleeper.pauses();
  for (auto p : pauses) EXPECT_EQ(p, std::chrono::nanoseconds(kReceiveBackoff));
  // One line for each failed receive, each followed by its pause: the
  // worker's and the watcher's lines together no more than the pauses.
  const auto lines = TestSupport::occurrences(out, "no cycle can be received") + TestSupport::occurrences(out, "QVX_END cannot be received");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, sleeper.pauses().size());

  // The cycles after the outage are counted on from where they stood: no
  // error was a message and no bad cycle was counted.
  cycle(rows(3, 1));
  ASSERT_TRUE(keyBecomes("rcBadDataCounter", "0"));
  EXPECT_EQ(key("rcCounter"), "1");
  cycle(rows(2, 1));
  ASSERT_TRUE(keyBecomes("rcCounter", "2"));
  ASSERT_TRUE(TestSupport::wait_for([&] { return fedRows().size() == 4; }, kWait));
}

TEST_P(Worker, ALibraryThatCannotStartEndsOnlyItsWorker) {
  context.SplitCounter = 31;  // longer than the Normal waveform holds
  context.run.Integration = true;
  writeFile(dir.path() / "case.json", R"({"3":")" + (dir.path() / "g.csv").string() + R"("})");
  writeFile(dir.path() / "g.csv", "h,p,a\n0,1,1\n");
  context.run.TEST_CASE_PATH = (dir.path() / "case.json").string();
  Analyra::fileIO::integrationStopFlag = false;
  auto st = RootcauseMain(group(1), context, {});
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(readFile(dir.path() / "data/roots/integration/result3.csv"), "InitRet,TaskRet,ClusterNum,WaveNum\n-7,0,0,0\n");
  EXPECT_TRUE(Analyra::fileIO::integrationStopFlag);
  Analyra::fileIO::integrationStopFlag = false;
}

}  // namespace
