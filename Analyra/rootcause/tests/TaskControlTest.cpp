// Task control: the log-in and profile key, no enabled group, groups that
// cannot start, and the workers of two groups started and stopped.
#include "rootcause/TaskControl.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "EngineFixtures.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "support/ManualClock.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

namespace {

using namespace Analyra::rootcause;
using namespace EngineTest;
using namespace std::chrono_literals;

// Answers every call at once with an empty result, so no test needs a network. The members are not
// guarded: read them once RootCauseTaskControl has returned.
class RecordingCloud final : public CloudClient {
 public:
  void SetProfileKey(const std::string& key) override { profile = key; }
  std::string GetAccessToken(std::stop_token) override {
    ++logins;
    return {};
  }
  CloudListing GetAllRC(const std::string&, std::stop_token) override { return {}; }
  PostOutcome PostRC(const Analyra::fileIO::PacketList&, const std::string&, const std::string&,
                     std::stop_token) override {
    return {};
  }
  std::string profile;
  int logins = 0;
};

struct Engine {
  // The tests that keep the default redis address are those in which no worker starts.
  explicit Engine(Analyra::Config config, const std::string& redis = "127.0.0.1:1") {
    EngineSettings s;
    s.root = dir.path();
    s.redisAddress = redis;
    s.config = std::move(config);
    s.clock = &clock;
    s.sleeper = &clock;
    s.cloud = cloud;
    s.console = &console;
    // The callback holds this object's address, so an Engine must stay where it was built.
    s.on_fatal = [this](const std::string& text) { fatal = text; };
    // One entry per configured group, disabled ones included. It reads s.config because config has
    // been moved from, and it must come before s itself is moved into the engine.
    for (const auto& g : s.config.Health_groups) output.emplace_back(g.GroupID, g.RootCause.Enabled);
    engine = std::make_unique<RootCauseEngine>(std::move(s));
  }
  TestSupport::TempDir dir;
  TestSupport::ManualClock clock;
  std::shared_ptr<RecordingCloud> cloud = std::make_shared<RecordingCloud>();
  std::ostringstream console;
  std::string fatal;
  Analyra::OutputList output;
  // Declared last and so destroyed first, while the clock, console and folder it was given still
  // exist.
  std::unique_ptr<RootCauseEngine> engine;
};

TEST(TaskControl, NoEnabledGroupReturnsAtOnceAfterTheLogIn) {
  Engine e(makeConfig({{1, false}}));
  // The empty stop token can never ask for a stop, so the call has to return by itself.
  EXPECT_TRUE(e.engine->RootCauseTaskControl(e.output, {}).ok());
  EXPECT_EQ(e.cloud->logins, 1);
  EXPECT_EQ(e.cloud->profile, "engine-test-key");
}

TEST(TaskControl, EnabledGroupsOfWhichNoneCanStartAreAnError) {
  // Group 1 has no channel and group 2 a negative limit, so both are refused. That is an error,
  // whereas having no enabled group is not.
  Engine e(makeConfig({{1, true, 0}, {2, true, 1, -3}}));
  auto st = e.engine->RootCauseTaskControl(e.output, {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "no root-cause group could be started");
}

TEST(TaskControl, ATrainingRunClearsTheTessaryOutput) {
  Engine e(makeConfig({{1, false}}));
  writeFile(e.dir.path() / "data/roots/Tessary/output1.csv", "x,1\n");
  Analyra::RootCauseRunState run;
  run.TESSARY = true;
  e.engine->set_run_state(run);
  (void)e.engine->RootCauseTaskControl(e.output, {});
  // Tessary mode alone keeps the old output; it takes the training flag as well to clear it. No
  // group is enabled, so the clearing does not depend on a worker.
  EXPECT_TRUE(fs::exists(e.dir.path() / "data/roots/Tessary/output1.csv"));
  run.train_flag = true;
  e.engine->set_run_state(run);
  (void)e.engine->RootCauseTaskControl(e.output, {});
  // The folder itself stays and only its content goes.
  EXPECT_TRUE(fs::is_empty(e.dir.path() / "data/roots/Tessary"));
}

TEST(TaskControl, OneWorkerPerGroupUntilTheRunIsStopped) {
  TestSupport::RedisServer redis;
  // In pass-through mode channel names go over the bus unchanged, so the plain names below can be
  // waited for.
  SafeRedis::set_process_values(SafeRedis::kPassThroughCrypto, "aa:bb:cc:dd:ee:ff", "k");
  Engine e(makeConfig({{1, true, 1}, {2, false, 1}, {3, true, 2}}), redis.address());
  std::stop_source stop;
  // Starts as a failure, so the final check passes only if the run has stored its own result.
  Support::Status result = Support::Error::failure("not run");
  // The call blocks until the run is stopped, hence a thread of its own.
  std::jthread run([&] { result = e.engine->RootCauseTaskControl(e.output, stop.get_token()); });
  EXPECT_TRUE(redis.wait_for_subscribers("SecretAbnormalCycle_1"));
  EXPECT_TRUE(redis.wait_for_subscribers("SecretAbnormalCycle_3"));
  // One subscriber for each of the two started groups. Waiting for all of them before the stop
  // makes sure that both workers were really up.
  EXPECT_TRUE(redis.wait_for_subscribers("QVX_END", 2));
  EXPECT_EQ(redis.subscribers("SecretAbnormalCycle_2"), 0);
  stop.request_stop();
  // Joined before result and fatal are read, as the other thread writes them.
  run.join();
  EXPECT_TRUE(result.ok());
  EXPECT_TRUE(e.fatal.empty());
  // Both groups had no model: a training run, with their store folders made.
  EXPECT_TRUE(fs::is_directory(e.dir.path() / "data/roots/3/waves"));
}

TEST(TaskControl, UnreadableIntegrationInputEndsTheRun) {
  TestSupport::RedisServer redis;
  Engine e(makeConfig({{1, true, 1}}), redis.address());
  // With a stored Normal type the group does not turn to training for want of a model.
  writeGoldenNormal(e.dir.path(), 1);
  Analyra::RootCauseRunState run;
  run.Integration = true;
  run.DISABLED = true;
  run.TEST_CASE_PATH = (e.dir.path() / "missing.json").string();
  e.engine->set_run_state(run);
  // The status is still ok: a worker's fault is reported through on_fatal, not through the return
  // value.
  EXPECT_TRUE(e.engine->RootCauseTaskControl(e.output, {}).ok());
  EXPECT_NE(e.fatal.find("root-cause group 1: integration input: open "), std::string::npos) << e.fatal;
}

}  // namespace
