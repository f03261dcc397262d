/*
 * Takes the program from its command line to one finished job or to an endless service. run parses
 * the switches, reads and adjusts the configuration, checks it, and only then sets up logging, the
 * bus and the cloud client. The version, bounds, tool and CSV modes each return once their work is
 * done; otherwise threads take over listening and analytics while root cause runs on the calling
 * thread. Those threads refer to locals of run, so it must not return once they have started.
 */
#include "Program.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "AnalyticsCycle.h"
#include "ExporterCsv.h"
#include "Logging_Core/Logger.h"
#include "Logging_Core/Stop.h"
#include "Logging_Core/OutsideText.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "Startup.h"
#include "Support_Core/Exit.h"
#include "ToolModes.h"
#include "rootcause/TaskControl.h"
#include "rootcause/federated/Client.h"

namespace Analyra {

namespace program {
namespace {

// The longest single wait for a message before a note is printed; the learning as a whole has no
// time limit.
constexpr auto kNetworkWaitNote = std::chrono::seconds(60);

// Every bus client of the program: database 0, no password, 60 s dial,
// read and write time-outs.
SafeRedis::RedisClient make_client(const std::string& address) {
  SafeRedis::RedisOptions o;
  o.dial_timeout = std::chrono::seconds(60);
  o.read_timeout = std::chrono::seconds(60);
  o.write_timeout = std::chrono::seconds(60);
  return SafeRedis::RedisClient(address, o);
}

// Network learning: the groups and channels of the first feature-feed
// message on the fixed local bus.
void learn_channels(Config& config) {
  std::cout << "Network Switch wait" << std::endl;
  // run leaves out its own bus set-up when both network and security are on, the case that leads
  // here, so it has to happen before the subscription.
  SafeRedis::Intialization();
  SafeRedis::RedisClient client = make_client("localhost:5005");
  auto sub = SafeRedis::Subscribe(client, "featrix_data_feed", SafeRedis::Custom_decrypt);
  for (;;) {
    auto got = SafeRedis::Subscriber(sub, SafeRedis::Custom_decrypt, kNetworkWaitNote);
    if (got) {
      std::vector<std::string> lines;
      auto channels = channels_from_feed(got.value(), &lines);
      if (!channels) {
        // Nothing can be learned from it: the next message may do.
        std::cout << "Network Switch wait: " << channels.error().text << "; waiting for the next message"
                  << std::endl;
        continue;
      }
      for (const auto& l : lines) std::cout << Logger::outside_text(l) << "\n";
      // Learned channels are added behind those read from the configuration.
      for (auto& c : channels.value()) config.Channels.push_back(std::move(c));
      return;
    }
    if (got.error().kind == Support::Error::Kind::Timeout) {
      std::cout << "Network Switch wait: no feature feed yet" << std::endl;
    } else {
      // Any failure other than a time-out may come back at once, so this pause keeps the loop from
      // spinning while the bus is down.
      Support::real_sleeper().sleep_for(kReceiveRetry);
    }
  }
}

}  // namespace
}  // namespace program

int run(int argc, char** argv) {
  // Flushes after each output, so that progress shows at once even when stdout is a pipe or a
  // file.
  std::cout << std::unitbuf;
  auto& switches = SafeRedis::Switches();
  register_switches(switches);
  switches.parse_or_exit(argc, argv);
  RunState state = run_state_from(switches);
  // Before anything builds a path from them.
  if (auto st = check_tool_arguments(state); !st) {
    std::fputs((st.error().text + "\n").c_str(), stderr);
    // argc may be 0 or argv[0] null, so the usage text has a name to fall back on. Exit code 2
    // sets wrong arguments apart from the failures below, which use 1.
    std::fputs(switches.usage(argc > 0 && argv[0] ? argv[0] : "Analyra").c_str(), stderr);
    Support::exit_now(2);
  }

  // Answered before the environment and the configuration are looked at, so it works even where
  // those are broken.
  if (state.VERSION_FLAG) {
    std::cout << "Analyra Version : " << " " << kVersion << "\n";
    return 0;
  }
  // Read this early so that bad connection settings stop the program before any other work; the
  // value is used only when the cloud client is built.
  auto connection = cloud_connection_settings([](const char* name) -> const char* { return std::getenv(name); });
  if (!connection) Support::exit_with_message(1, connection.error().text);
  // The name becomes part of the exporter file names. Empty means no autotuner and is allowed,
  // though is_plain_name alone would refuse it.
  if (!state.AUTOTUNER_MSG.empty() && !is_plain_name(state.AUTOTUNER_MSG)) {
    Support::exit_with_message(1, "autotuner: only letters, digits, '.', '_' and '-' are allowed, and no \"..\"");
  }

  // initConfig
  auto read = read_config();
  if (!read) {
    Logger::ErrorLogger.Print(read.error().text);
    Support::exit_now(1);
  }
  Config config = std::move(read.value());
  if (state.security) {
    if (state.network) {
      program::learn_channels(config);
    } else {
      append_security_channels(config);
    }
  }
  // Replaces the whole channel list, including channels that were just learned or appended, so it
  // has to come after those steps and before the checks.
  if (state.NQOS) config.Channels = NqosChannels();
  if (auto st = updateRedisConfig(state.DEFAULT_REDIS, config); !st) {
    Support::exit_with_message(1, st.error().text);
  }
  // CSV and security runs may go on without a channel. For other service runs this check is what
  // makes the front() call further down valid.
  if (!state.CSV && !state.security && config.Channels.empty()) {
    Support::exit_with_message(1, "no channels configured");
  }
  if (auto st = validate_settings(config); !st) Support::exit_with_message(1, st.error().text);

  Logger::Intialization("analytics", 10, 10);
  Logger::IfPrint = false;

  const std::string tool = tool_mode(state);
  ToolContext tools;
  tools.config = &config;
  tools.state = &state;
  tools.out = &std::cout;
  tools.sleeper = &Support::real_sleeper();
  // Returns before the bus and cloud clients exist; its messages go to the "analytics" log opened
  // above.
  if (state.RCBound) {
    if (auto st = runBounds(tools); !st) Logger::stop_program(1, st.error().text);
    return 0;
  }
  // Switches to a log named after the kind of run. train can still be set later, when a group
  // turns out to have no model, and the log name then stays as chosen here.
  Logger::Intialization(state.train ? "analytics_train" : "analytics_infer", 10, 10);
  // With both switches on, learn_channels has already done this.
  if (!state.network || !state.security) SafeRedis::Intialization(argc, argv);

  SafeRedis::RedisClient listener_client(state.DEFAULT_REDIS);
  OutputList output;
  for (const auto& g : config.Health_groups) output.emplace_back(g.GroupID, g.RootCause.Enabled);

  std::string env = choose_environment(config.General.Activation_Base_Url, cloud_selector("cloud-stg"),
                                       cloud_selector("velmora"), std::getenv("RC_API_ENV"));
  const char* rc_env = std::getenv("RC_API_ENV");
  // A std::string must not be built from a null pointer, so an unset variable is logged as empty
  // text.
  Logger::InfoLogger.Print("environment variable " + Logger::outside_text(rc_env ? rc_env : ""));
  CloudSettings cloud = cloud_settings(env);
  state.rc.baseURL = cloud.baseURL;
  state.rc.USERNAME = cloud.USERNAME;
  state.rc.PASSWORD = cloud.PASSWORD;
  // Incomplete settings turn federation off instead of stopping the program. This has to precede
  // the copies of DISABLED into the client settings and into the engine's run state.
  if (!cloud.complete() && !state.rc.DISABLED) {
    Logger::WarningLogger.Print("no cloud settings for the environment " + env +
                                "; root-cause federation is off");
    state.rc.DISABLED = true;
  }

  federated::ClientSettings cloud_client;
  cloud_client.baseURL = cloud.baseURL;
  cloud_client.USERNAME = cloud.USERNAME;
  cloud_client.PASSWORD = cloud.PASSWORD;
  cloud_client.APIkey = config.General.APIkey;
  cloud_client.DISABLED = state.rc.DISABLED;
  cloud_client.http = connection.value();
  // The tool modes and the workers share one client (its token and profile key).
  auto federation = std::make_shared<federated::Client>(cloud_client);
  rootcause::EngineSettings engine_settings;
  engine_settings.redisAddress = state.DEFAULT_REDIS;
  // Taken after all channel changes above, so the engine works on the final list.
  engine_settings.config = config;
  engine_settings.cloud = federation;
  rootcause::RootCauseEngine engine(std::move(engine_settings));
  engine.set_run_state(state.rc);

  if (!tool.empty()) {
    // A plain pointer: federation keeps the client alive while the tool runs.
    tools.cloud = federation.get();
    // Any tool name other than "delete" or "pull" goes to runPostOrDtw.
    Support::Status done = tool == "delete" ? runDelete(tools) : tool == "pull" ? runPull(tools) : runPostOrDtw(tools);
    if (!done) Logger::stop_program(1, done.error().text);
    return 0;
  }
  if (state.CSV) {
    auto groups = group_params(config);
    if (auto st = createHealthScoreCSV(groups, state.AUTOTUNER_MSG); !st) Logger::stop_program(1, st.error().text);
    return 0;
  }

  // Service.
  std::jthread listener([listener_client] { SafeRedis::SubscribeRegister(listener_client); });
  if (!state.security) {
    Logger::InfoLogOnly.Println("Health groups:", config.Health_groups.size());
    for (const auto& g : config.Health_groups) {
      Logger::InfoLogOnly.Println("group", g.GroupID, "Hysteresis", g.Hysteresis, "Hysteresis2", g.Hysteresis2,
                                  "Intensity", g.Intensity, "Memory", g.Memory, "Noise", g.Noise, "Aging",
                                  g.Aging, "DTNM", g.DTNM, "RL", g.Advanced.RL, "PdM", g.Advanced.PdM, "K",
                                  g.Advanced.K, "RootCause", g.RootCause.Enabled);
      if (g.RootCause.Enabled) {
        state.do_RootCause = true;
        // One enabled group without a model turns the whole run into a training run, so the
        // remaining groups are neither checked nor logged.
        if (!engine.CheckModel(std::to_string(g.GroupID))) {
          state.train = true;
          break;
        }
      }
    }
  }

  std::jthread analytics_task;
  // Declared out here but started from inside analytics_task, once the cycle has been initialized.
  std::jthread normara_task;
  std::unique_ptr<AnalyticsCycle> cycle;
  // A training run builds no cycle and takes in no band messages; it goes straight to the
  // root-cause task.
  if (!state.train) {
    std::vector<GroupParams> groups = group_params(config);
    // Must pass before the cycle gets the groups, since the load model divides by values that are
    // limited here.
    if (auto st = validate_service(groups); !st) Logger::stop_program(1, st.error().text);
    CycleSettings cs;
    cs.groups = groups;
    for (const auto& c : config.Channels) cs.channels.push_back({c.ChanName, c.Group});
    cs.router = read_router(config.Channels, state.security, state.DEFAULT_REDIS);
    cs.HealthScoreDelay = config.AI_general.HealthScoreDelay;
    cs.SplitCounter = config.AI_general.SplitCounter;
    cs.AiFeedRate = config.AI_general.AiFeedRate;
    // As the output program's fault detection holds them, but from the first
    // message taken: before it the start-up delay runs.
    cs.holds = Configuration::band_hold_settings(config, false);
    cs.tessary = state.TESSARY;
    cs.security = state.security;
    // Valid only after the group loop above, which sets it for an enabled group.
    cs.do_RootCause = state.do_RootCause;
    cs.print_threshold = state.rc.PrintThreshold;
    cs.autotuner = state.AUTOTUNER_MSG;
    // Outside security mode the first channel's location serves for all channels.
    const std::string r_addr = state.security ? state.DEFAULT_REDIS : config.Channels.front().AILocation;
    SafeRedis::RedisClient r = program::make_client(r_addr);
    cycle = std::make_unique<AnalyticsCycle>(cs, r, program::make_client(kPublicationAddress), output,
                                             Support::system_clock(), &std::cout);
    // cycle and normara_task are captured by reference, while the client, the security flag and
    // the address are the thread's own copies.
    analytics_task = std::jthread([&, r, security = state.security, redis = state.DEFAULT_REDIS](std::stop_token stop) {
      // Comes before both the Normara thread and the subscription, so neither works on a cycle
      // that is not set up.
      cycle->initialize();
      if (security) {
        normara_task = std::jthread([&, r](std::stop_token s) {
          updateNormara(r, *cycle, Support::system_clock(), Support::real_sleeper(), "", s);
        });
      }
      // The intake subscribes on a client of its own, apart from the one the cycle uses.
      SafeRedis::RedisClient sub_client = program::make_client(redis);
      auto sub = SafeRedis::Subscribe(sub_client, kBandChannel, SafeRedis::Custom_decrypt);
      if (auto st = run_band_intake(sub, *cycle, Support::real_sleeper(), stop); !st) {
        // An intake failure ends the whole program, not just this thread.
        Logger::stop_program(1, st.error().text);
      }
    });
  }

  if (state.do_RootCause) {
    // No stop is ever requested through this source, so the call below ends only by its own
    // result.
    std::stop_source never;
    auto st = engine.RootCauseTaskControl(output, never.get_token());
    // Success ends the whole process, with any analytics threads still running.
    if (st) Support::exit_now(0);
    // A training run has nothing left to do; in a service run the
    // analytics goes on without root cause.
    if (state.train) Logger::stop_program(1, st.error().text);
    Logger::ErrorLogger.Print(st.error().text);
  }
  // Keeps the calling thread, and with it the locals the other threads refer to, alive for the
  // life of the service.
  for (;;) Support::real_sleeper().sleep_for(std::chrono::seconds(10));
}

}  // namespace Analyra
