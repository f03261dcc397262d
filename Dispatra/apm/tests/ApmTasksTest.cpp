// The two APM tasks on a real redis-server, in enciphered and in
// pass-through mode: bands and health results published through the
// wrapper leave as plain messages on APM_SYNC_JSON and APM_ASYNC_JSON.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "ApmTasks.h"
#include "Records.h"
#include "DetectionFixture.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "support/ManualClock.h"
#include "support/RedisMonitor.h"
#include "support/RedisServer.h"

namespace Dispatra {
namespace {

using namespace std::chrono_literals;

// Each test gets its own fixture, and so its own redis-server, and runs once per mode. The task
// threads are locals of the test bodies: their jthread is stopped and joined before the fixture
// goes, which matters because the context they hold points into it.
class ApmTasks : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The mode and key are process-wide values, set before any channel is opened because wire_name
    // and the wrapper depend on them.
    SafeRedis::set_process_values(GetParam(), "aa:bb:cc:dd:ee:ff_NexiloPlus", "apm-task-test-key");
    config.Outlane.Alert_Detection.NormalFaultDetection.Sensitivity = "less";
    // Redis pub/sub keeps nothing for late readers, so both output channels are subscribed here,
    // before a test starts a task that could publish.
    sync_out = open(kSyncChannel);
    async_out = open(kAsyncChannel);
  }
  // A failed subscribe throws, which ends the test there instead of leaving later reads to time
  // out.
  SafeRedis::Subscription open(const char* channel) {
    auto sub = bus.subscribe(channel);
    if (!sub) throw std::runtime_error(sub.error().text);
    return sub.value();
  }
  // The context points at config, ids and clock rather than copying them, so a test changes config
  // before it starts a task. One ManualClock fills both clock slots, and the pauses the task takes
  // can be read back from it.
  ApmContext context() {
    return ApmContext{bus, &config, "dev", &ids, &clock, &clock};
  }
  // The name a reader subscribes under in this mode.
  static std::string wire_name(const std::string& channel) {
    // In the enciphered mode the channel name itself is enciphered. This relies on the same key
    // and name giving the same text each time, or the wait for subscribers would never match. The
    // two output channels keep their plain names in both modes.
    return SafeRedis::pass_through() ? channel
                                     : SafeRedis::Custom_encrypt(SafeRedis::bus_key(), channel);
  }
  void send(const std::string& channel, const std::string& text) {
    SafeRedis::Publish(bus, channel, text, SafeRedis::Custom_encrypt);
  }
  // A timeout comes back as text, so a failing search prints the reason. A check that something is
  // absent would pass on that text too, so pair it with a check for something present.
  static std::string next(SafeRedis::Subscription& sub) {
    auto got = sub.receive_for(20s);
    return got ? got.value() : "(nothing: " + got.error().text + ")";
  }
  // Takes the message off the subscription if one does arrive, and otherwise costs the full 300
  // ms.
  static bool quiet(SafeRedis::Subscription& sub) { return !sub.receive_for(300ms); }

  // The server stands before the client and the subscriptions: they are built from it and
  // destroyed ahead of it.
  TestSupport::RedisServer server;
  SafeRedis::RedisClient bus{server.address()};
  Configuration::ConfigStruct config = testing_config::two_groups();
  TestSupport::ManualClock clock;
  Type ids{clock};
  HealthScoreQueue window{10};
  // SetUp assigns over both of these with the subscriptions from open.
  SafeRedis::Subscription sync_out{bus, kSyncChannel};
  SafeRedis::Subscription async_out{bus, kAsyncChannel};
};

TEST_P(ApmTasks, TheSyncTaskReadsTheRawBandsByDefaultAndPublishesBothMessages) {
  ASSERT_TRUE(config.Outlane.SendRaw);
  std::jthread task([ctx = context()](std::stop_token stop) { Routine_APM_Sync(ctx, stop); });
  // Without this wait the first messages could be published before the task listens, and be lost.
  ASSERT_TRUE(server.wait_for_subscribers(wire_name("Cognira_Output_RAW")));

  send("Cognira_Output", R"({"1":{"a":{"U":10,"R":99,"L":0}}})");  // not the channel read
  send("Cognira_Output_RAW", "not json");
  send("Cognira_Output_RAW", "{}");
  // An empty band map still gives a sync message, with a null feed. As it is the first to arrive,
  // the message on the other channel and the unreadable text gave none.
  EXPECT_NE(next(sync_out).find(R"("feed":null)"), std::string::npos);
  send("Cognira_Output_RAW", R"({"1":{"a":{"U":10,"R":20,"L":0},"b":{"U":0.1,"R":0,"L":0}}})");
  const std::string bands = next(sync_out);
  EXPECT_NE(bands.find(R"("sensor_id":"c7")"), std::string::npos) << bands;
  EXPECT_NE(bands.find(R"("normalized_value":20,)"), std::string::npos) << bands;
  // The bound is held as a float: 0.1 becomes the nearest float, which shows these digits when
  // written as a double.
  EXPECT_NE(bands.find(R"("upper_bound":0.10000000149011612,)"), std::string::npos) << bands;
  // The fault message of the same bands, and none before it.
  const std::string faults = next(async_out);
  // Channel a reads 20 above its upper bound 10, and b reads 0 inside 0 to 0.1: one of two
  // channels, hence 50%.
  EXPECT_NE(faults.find("Fault Detected! 50.00% channels in fault"), std::string::npos) << faults;
  EXPECT_NE(faults.find(R"("channel_definition_id":"Hk8Tq2Lw+Rn5Zb7Mc1Xv3Pd9Fg0Js4Ya6Ne+Ui2Ow8E=")"),
            std::string::npos);
  EXPECT_TRUE(quiet(sync_out));
  EXPECT_TRUE(quiet(async_out));
}

TEST_P(ApmTasks, TheFaultMessageLeavesJustBeforeTheSyncMessageOfTheSameBands) {
  std::jthread task([ctx = context()](std::stop_token stop) { Routine_APM_Sync(ctx, stop); });
  ASSERT_TRUE(server.wait_for_subscribers(wire_name("Cognira_Output_RAW")));
  // Two separate subscriptions cannot tell which message left first. The monitor shows the
  // server's commands in the order it handles them, and must be attached before the bands are
  // sent.
  TestSupport::RedisMonitor monitor(server.port());
  send("Cognira_Output_RAW", R"({"1":{"a":{"U":10,"R":20,"L":0},"b":{"U":0.1,"R":0,"L":0}}})");
  std::vector<std::string> published;
  std::string sender;
  for (int i = 0; i < 10 && published.size() < 3; ++i) {
    auto got = monitor.next();
    ASSERT_TRUE(got.has_value());
    if (got->argv.size() != 3 || got->argv[0] != "PUBLISH") continue;
    published.push_back(got->argv[1]);
    // The first PUBLISH is the test's own, so the sender is taken from the second and the third is
    // compared with it.
    if (published.size() == 1) continue;
    if (sender.empty()) sender = got->client;
    EXPECT_EQ(got->client, sender);
  }
  // The bands sent by the test, then both messages from the task's connection.
  EXPECT_EQ(published, (std::vector<std::string>{wire_name("Cognira_Output_RAW"), kAsyncChannel, kSyncChannel}));
  EXPECT_NE(next(async_out).find("Fault Detected!"), std::string::npos);
  EXPECT_NE(next(sync_out).find(R"("sensor_id":"c7")"), std::string::npos);
}

// The engine's warm-up: its bands are published as band records but not
// judged, from the task's start and again from the zero-width first band
// message of a new engine run.
TEST_P(ApmTasks, TheBandsOfTheEngineWarmUpAreNotJudged) {
  std::jthread task([ctx = context()](std::stop_token stop) {
    // The captured context is const inside the lambda, so the holds are set on a copy.
    ApmContext warming = ctx;
    warming.holds.warm_up = 2;
    warming.holds.held_from_start = true;
    Routine_APM_Sync(warming, stop);
  });
  ASSERT_TRUE(server.wait_for_subscribers(wire_name("Cognira_Output_RAW")));
  const char* faulty = R"({"1":{"a":{"U":10,"R":20,"L":0},"b":{"U":10,"R":5,"L":0}}})";
  const char* flat = R"({"1":{"a":{"U":7,"R":7,"L":7},"b":{"U":5,"R":5,"L":5}}})";
  for (const char* text : {faulty, faulty}) {
    send("Cognira_Output_RAW", text);
    EXPECT_NE(next(sync_out).find(R"("normalized_value":20,)"), std::string::npos);
  }
  // The fault message of a band message leaves before its sync message, so with both sync messages
  // read, a fault alert would already be on its way.
  EXPECT_TRUE(quiet(async_out));
  // The third message is past the warm-up of 2 and is judged.
  send("Cognira_Output_RAW", faulty);
  EXPECT_NE(next(async_out).find("Fault Detected! 50.00% channels in fault"), std::string::npos);
  next(sync_out);
  // A new engine run.
  for (const char* text : {flat, faulty}) {
    send("Cognira_Output_RAW", text);
    next(sync_out);
  }
  // The flat message counts as the first of the two held ones and the faulty one after it as the
  // second, so the next is judged again.
  EXPECT_TRUE(quiet(async_out));
  send("Cognira_Output_RAW", faulty);
  EXPECT_NE(next(async_out).find("Fault Detected!"), std::string::npos);
}

// A channel back from a stale stretch: for its hold its out-of-band
// readings raise no fault alert, then they do; its group's falling score
// raises its health alert all along (the analytics leave the held bands out
// of the score).
TEST_P(ApmTasks, AChannelBackFromAStaleStretchHoldsItsFaultsButNotItsGroupsHealthAlert) {
  ApmContext ctx = context();
  // Set before the threads start, since each lambda takes its own copy of the context.
  ctx.holds.return_hold = 2;
  std::jthread sync([ctx](std::stop_token stop) { Routine_APM_Sync(ctx, stop); });
  std::jthread async([ctx, this](std::stop_token stop) { Routine_APM_Async(ctx, window, stop); });
  ASSERT_TRUE(server.wait_for_subscribers(wire_name("Cognira_Output_RAW")));
  ASSERT_TRUE(server.wait_for_subscribers(wire_name("Analytics")));
  const char* normal = R"({"1":{"a":{"U":10,"R":5,"L":0},"b":{"U":10,"R":5,"L":0}}})";
  // A stale channel is simply missing from its group's map.
  const char* stale_a = R"({"1":{"b":{"U":10,"R":5,"L":0}}})";
  const char* back = R"({"1":{"a":{"U":10,"R":20,"L":0},"b":{"U":10,"R":5,"L":0}}})";
  for (const char* text : {normal, stale_a}) {
    send("Cognira_Output_RAW", text);
    next(sync_out);
  }
  // Gives the group a healthy score to fall from; its message is read off so that it is not
  // mistaken for a later one.
  send("Analytics", R"([{"GroupId":1,"HealthScore":0.95}])");
  next(async_out);
  // Its two held messages.
  send("Cognira_Output_RAW", back);
  next(sync_out);
  send("Analytics", R"([{"GroupId":1,"HealthScore":0.5}])");
  // Both tasks publish on this channel. Getting the health message here, and not a fault message,
  // shows that the first held band message raised none.
  const std::string health = next(async_out);
  EXPECT_NE(health.find(R"("message_type":"HealthScore","number_value":50,)"), std::string::npos) << health;
  EXPECT_NE(health.find("QVXAlert"), std::string::npos) << health;
  send("Cognira_Output_RAW", back);
  next(sync_out);
  EXPECT_TRUE(quiet(async_out));
  // Judged.
  send("Cognira_Output_RAW", back);
  EXPECT_NE(next(async_out).find("Fault Detected!"), std::string::npos);
  next(sync_out);
}

TEST_P(ApmTasks, TheSyncTaskReadsTheShapedBandsWhenRawIsOff) {
  // Changed before the task starts, because the task picks its input channel from this setting.
  config.Outlane.SendRaw = false;
  std::jthread task([ctx = context()](std::stop_token stop) { Routine_APM_Sync(ctx, stop); });
  ASSERT_TRUE(server.wait_for_subscribers(wire_name("Cognira_Output")));
  send("Cognira_Output_RAW", R"({"1":{"a":{"U":10,"R":1,"L":0}}})");
  send("Cognira_Output", R"({"1":{"a":{"U":10,"R":2,"L":0}}})");
  // The raw message was sent first with a reading of 1, so a first result of 2 shows that it was
  // not read.
  EXPECT_NE(next(sync_out).find(R"("normalized_value":2,)"), std::string::npos);
  EXPECT_TRUE(quiet(sync_out));
}

TEST_P(ApmTasks, TheAsyncTaskTurnsHealthResultsIntoHealthRecords) {
  std::jthread task([ctx = context(), this](std::stop_token stop) {
    Routine_APM_Async(ctx, window, stop);
  });
  ASSERT_TRUE(server.wait_for_subscribers(wire_name("Analytics")));
  send("Analytics", "[]");
  send("Analytics", R"([{"GroupId":7,"HealthScore":0.5}])");
  send("Analytics", R"([{"GroupId":1.5}])");
  send("Analytics", R"([{"GroupId":1,"HealthScore":0.92,"DTM":30,"RL":400,"DutyRate":0.5}])");
  // The empty list, the unconfigured group 7 and the fractional group id gave no message, or one
  // of them would arrive here first. The score leaves as a percentage: 0.92 becomes 92.
  const std::string health = next(async_out);
  EXPECT_NE(health.find(R"("message_type":"HealthScore","number_value":92,)"), std::string::npos)
      << health;
  EXPECT_EQ(health.find("QVXAlert"), std::string::npos);
  send("Analytics", R"([{"GroupId":1,"HealthScore":0.55}])");
  const std::string alert = next(async_out);
  // Unlike the HealthScore record, the alert carries the score as received, 0.55 and not 55.
  EXPECT_NE(alert.find(R"("current_value":0.55,"upper_value":0.55,"lower_value":0.55,)"
                       R"("message_type":"QVXAlert")"),
            std::string::npos)
      << alert;
  EXPECT_TRUE(quiet(async_out));
}

// A score that cannot be one (1e307: x 100 it has no JSON form) drops only
// its group record, before it reaches the window or the alert memory: the
// other group's records go out, and the group's next real critical score
// raises its alert.
TEST_P(ApmTasks, AScoreOutOfRangeDropsOnlyItsGroupAndChangesNoAlertState) {
  std::jthread task([ctx = context(), this](std::stop_token stop) {
    Routine_APM_Async(ctx, window, stop);
  });
  ASSERT_TRUE(server.wait_for_subscribers(wire_name("Analytics")));
  send("Analytics", R"([{"GroupId":1,"HealthScore":0.9},{"GroupId":2,"HealthScore":0.9}])");
  EXPECT_NE(next(async_out).find(R"("group_id":2,)"), std::string::npos);
  // 1e307 is a valid JSON number and can be read, but times 100 it passes the largest double,
  // about 1.8e308, and becomes infinite.
  send("Analytics", R"([{"GroupId":1,"HealthScore":1e307},{"GroupId":2,"HealthScore":0.91}])");
  const std::string other = next(async_out);
  EXPECT_NE(other.find(R"("message_type":"HealthScore","number_value":91,"text_value":"","group_id":2,)"),
            std::string::npos)
      << other;
  EXPECT_EQ(other.find(R"("group_id":1,)"), std::string::npos) << other;
  // Only the 0.9 of the first message was stored.
  EXPECT_EQ(window.size(1), 1u);
  send("Analytics", R"([{"GroupId":1,"HealthScore":0.5}])");
  const std::string alert = next(async_out);
  EXPECT_NE(alert.find(R"("message_type":"QVXAlert")"), std::string::npos) << alert;
  EXPECT_NE(alert.find(R"("severity":"critical")"), std::string::npos) << alert;
}

TEST_P(ApmTasks, TheSyncTaskSubscribesAgainAfterTheServerWentAway) {
  std::jthread task([ctx = context()](std::stop_token stop) { Routine_APM_Sync(ctx, stop); });
  ASSERT_TRUE(server.wait_for_subscribers(wire_name("Cognira_Output_RAW")));
  server.restart();
  // The restart cut the test's own subscription as well, so it is opened anew before anything is
  // sent.
  sync_out = open(kSyncChannel);
  ASSERT_TRUE(server.wait_for_subscribers(wire_name("Cognira_Output_RAW")));
  send("Cognira_Output_RAW", R"({"1":{"a":{"U":10,"R":3,"L":0}}})");
  EXPECT_NE(next(sync_out).find(R"("normalized_value":3,)"), std::string::npos);
  // Each failed receive was followed by the back-off pause.
  bool backed_off = false;
  // The clock may have recorded other pauses too, so one of the back-off length is enough.
  for (auto d : clock.sleeps()) backed_off = backed_off || d == kReceiveBackOff;
  EXPECT_TRUE(backed_off);
}

// "None" selects the enciphered mode, despite how it reads. A further value would also be named
// Plain, and gtest does not accept duplicate test names.
INSTANTIATE_TEST_SUITE_P(CryptoModes, ApmTasks, ::testing::Values("None", "QUORVEX_580"),
                         [](const auto& param_info) {
                           return std::string(param_info.param) == "None" ? "Enciphered" : "Plain";
                         });

}  // namespace
}  // namespace Dispatra
