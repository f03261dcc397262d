/*
 * Brings the engine up and then drives its runs. The configuration is read, switches and log are
 * set up, and the settings are checked before any thread starts. A shutdown listener and two feed
 * threads then work beside the main thread, which sends heartbeats until the first data is in and
 * waits for the intake to complete. The threads and the runs meet in the shared flags and the two
 * value stores. After that, one engine run follows another until a fatal end or the end of a
 * training run stops the process.
 */
#include "Program.h"

#include <iostream>
#include <thread>

#include "EngineBus.h"
#include "EngineRun.h"
#include "Logging_Core/Logger.h"
#include "Logging_Core/Stop.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "Startup.h"
#include "Support_Core/Exit.h"

namespace Cognira {

namespace program {
namespace {

// A subscription that keeps failing (server gone) is retried at this pace.
constexpr auto kReceiveRetry = std::chrono::seconds(1);
// Pace at which the main thread looks at waitComplete once the first data is in.
constexpr auto kWaitPoll = std::chrono::milliseconds(100);

}  // namespace
}  // namespace program

void subscribe_feed(const SafeRedis::RedisClient& client, const std::string& channel,
                    IntakeFlags& flags,
                    const std::function<void(const std::optional<std::string>&)>& on_payload,
                    Support::Sleeper& sleeper, std::stop_token stop) {
  // Opened once for the life of the task; after a failed receive the loop goes on with this same
  // subscription.
  SafeRedis::Subscription subscription = SafeRedis::Subscribe(client, channel, SafeRedis::Custom_decrypt);
  Logger::InfoLogOnly.Print("subscribed to featrix data");
  while (!stop.stop_requested()) {
    auto payload = SafeRedis::Subscriber(subscription, SafeRedis::Custom_decrypt, stop);
    // Looked at again because the receive can block for long: a payload that comes back after a
    // stop request is dropped, not handed on.
    if (stop.stop_requested()) return;
    // Checked only after a receive has returned, so the task ends at the first message or failure
    // after the flag is set, and that message is not delivered.
    if (flags.enoughData.load()) return;
    if (payload) {
      on_payload(payload.value());
    } else {
      // The callback hears of the failure before the pause, so it can count the gap; the pause
      // keeps a dead server from turning this loop into a busy one.
      on_payload(std::nullopt);
      sleeper.sleep_for(program::kReceiveRetry, stop);
    }
  }
}

void waitForData(const SafeRedis::RedisClient& client, IntakeFlags& flags, Support::Clock& clock,
                 Support::Sleeper& sleeper, std::stop_token stop) {
  while (!flags.haveData.load()) {
    // The sleep comes first, so the first heartbeat goes out about a second after the start. A
    // sleep cut short by the stop token leaves without the "initial data received" line.
    if (!sleeper.sleep_for(std::chrono::seconds(1), stop)) return;
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           clock.now().time_since_epoch()).count();
    const std::string narrow = narrow_heartbeat(static_cast<std::int64_t>(nanos));
    SafeRedis::Set(client, kHeartbeatKey, narrow, -1, SafeRedis::Custom_encrypt);
    (void)client.set(kHeartbeatKey, narrow);
    Logger::InfoLogOnly.Print("[mainX] updating ts");
  }
  Logger::InfoLogOnly.Print("initial data received");
}

int run(int argc, char** argv) {
  // Flushes standard output after each write, so no text waits in the stream's buffer when the
  // process ends abruptly.
  std::cout << std::unitbuf;
  // The configuration is read before the log can be opened (its name
  // depends on -train): its error lines wait until then.
  ConfigRead config = readJson();

  auto& switches = SafeRedis::Switches();
  // The table must know the switches before the command line is read in the next step, and their
  // values are fetched only after it.
  register_switches(switches);
  SafeRedis::Intialization(argc, argv);
  RunMode mode;
  mode.security = switches.get_bool(SafeRedis::kSwitchSecurity);
  mode.train = switches.get_bool(kSwitchTrain);
  mode.redis = switches.get_string(kSwitchRedis);

  // The learning engine's lines carry the time to the second only.
  Logger::Ifmilli = false;
  Logger::Intialization(mode.train ? "Engine_train" : "Engine_infer", 10, 10);
  for (const auto& line : config.errors) Logger::ErrorLogger.Print(line);

  Settings& settings = config.settings;
  // The redis switch is applied to the channels first, so the checks see the settings the runs
  // will use. Either failure ends the process with status 1 before a thread has started.
  if (auto st = updateRedisConfg(mode.redis, settings); !st) Logger::stop_program(1, st.error().text);
  if (auto st = validate_settings(settings, mode.security); !st) Logger::stop_program(1, st.error().text);
  if (settings.InitialPeriodSecs < 0) {
    Logger::WarningLogger.Print("AI_general.InitialPeriodSecs is negative; taken as 0");
  }

  SafeRedis::RedisClient listener_client = make_client(mode.redis);
  // The lambda holds its own copy of the client, so the thread does not depend on the local
  // variable.
  std::jthread listener([listener_client] { SafeRedis::SubscribeRegister(listener_client); });

  const std::vector<std::string> names = channel_names(settings, mode.security);
  LatestValues feed(names, kFeedChannel), raw(names, kRawFeedChannel);
  IntakeFlags flags;
  FeatureIntake intake(settings.InitialPeriodSecs, feed, flags);
  // Captures the stores, the flags and the intake by reference. They are declared before the
  // threads and so outlive them, since a jthread joins when destroyed; keep that order. The
  // address is copied.
  std::jthread feature_task([&, address = mode.redis](std::stop_token stop) {
    subscribe_feed(make_client(address), kFeedChannel, flags,
                   [&](const std::optional<std::string>& p) { intake.on_payload(p); },
                   Support::real_sleeper(), stop);
  });
  std::jthread raw_task([&, address = mode.redis](std::stop_token stop) {
    subscribe_feed(make_client(address), kRawFeedChannel, flags,
                   [&](const std::optional<std::string>& p) {
                     // Failed receives are ignored on the raw channel; only the main feed passes
                     // them on to the intake.
                     if (p) (void)raw.store_object(*p);
                   },
                   Support::real_sleeper(), stop);
  });

  // Called with the default stop token, which can never be triggered, so it is haveData that ends
  // this wait.
  waitForData(make_client(mode.redis), flags, Support::system_clock(), Support::real_sleeper());
  while (!flags.waitComplete.load()) Support::real_sleeper().sleep_for(program::kWaitPoll);

  // Created outside the run loop, so the histories and the freshness state carry over from one run
  // to the next.
  ScaleHistories histories;
  FeedFreshness freshness(stale_limit(settings));
  FreshnessLines freshness_lines(settings.StalePeriods);
  EngineContext ctx;
  // The context holds plain pointers to locals of this function, which stay alive as long as the
  // loop below runs.
  ctx.settings = &settings;
  ctx.mode = &mode;
  ctx.feed = &feed;
  ctx.raw = &raw;
  ctx.flags = &flags;
  ctx.histories = &histories;
  ctx.freshness = &freshness;
  ctx.freshness_lines = &freshness_lines;
  ctx.make_bus = [&mode](const RunTables& t) {
    return std::make_unique<RedisBus>(mode.redis, t.IPpool_sink);
  };
  ctx.clock = &Support::system_clock();
  ctx.sleeper = &Support::real_sleeper();
  ctx.bus_key = SafeRedis::bus_key();
  ctx.console = &std::cout;
  for (;;) {
    // A fresh engine for each pass; whatever must survive a run has to be reachable through the
    // context.
    EngineRun engine(ctx);
    RunEnd end = engine.run();
    // Tested before the training exit, so a training run that ends fatally reports its own status
    // and not 0.
    if (end == RunEnd::Fatal) Logger::stop_program(engine.fatal_status(), engine.fatal_text());
    // A training run ends the process; the feed tasks may be blocked in a
    // receive, so the end does not wait for them.
    if (mode.train) Support::exit_now(0);
  }
}

}  // namespace Cognira
