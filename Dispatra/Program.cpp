#include "Program.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "AlertSeries.h"
#include "ApmTasks.h"
#include "VisionTask.h"
#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "Logging_Core/Stop.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "Startup.h"
#include "Support_Core/Exit.h"
#include "SecurityRoad.h"

namespace Dispatra {

namespace program {
namespace {

sigset_t close_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Waits for SIGINT or SIGTERM (blocked in every thread, so only this one
// takes them) and ends the process at once: no task is wound down.
void SetupCloseHandler(std::jthread& handler) {
  handler = std::jthread([] {
    const sigset_t set = close_signals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    std::cout << "\n[!] Ctrl + C captured. Exiting program" << std::endl;
    Support::exit_now(0);
  });
}

// The vision road: the library's configuration record, then the listener
// of the vision engine's results on the local bus.
void start_vision_listener(const SafeRedis::RedisClient& REDISDB, std::jthread& task) {
  Logger::InfoLogger.Print("Starting Dispatra module. \tUse Case: ComputerVision");
  Configuration::Intialization("config.json");
  static const VisionContext vision{.bus = REDISDB,
                                    .config = &Configuration::Configuration,
                                    .device_id = SafeRedis::device_mac_address(),
                                    .clock = &Support::system_clock(),
                                    .sleeper = &Support::real_sleeper(),
                                    .root = "",
                                    .settings = s3_settings_from_env,
                                    .list_page_size = 0};
  task = std::jthread([](std::stop_token stop) { computerVisionListenerS3(vision, stop); });
}

[[noreturn]] void block_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace
}  // namespace program

int run(int argc, char** argv) {
  std::cout << std::unitbuf;
  // Before any thread exists, so every thread inherits the mask.
  const sigset_t set = program::close_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Package start-up: the start-up copy of the configuration and the local
  // bus. What only one road needs is built when that road starts.
  auto cfg_text = readCfg2();
  if (!cfg_text) Support::exit_with_message(1, cfg_text.error().text);
  static const StartupConfig config_json = decode_startup_config(cfg_text.value());
  const SafeRedis::RedisClient REDISDB(kLocalBus);
  register_switches(SafeRedis::Switches());

  Logger::Intialization("Dispatra.txt", 1, 1);
  SafeRedis::Intialization(argc, argv);
  const bool security = SafeRedis::Switches().get_bool(SafeRedis::kSwitchSecurity);
  const bool cv = SafeRedis::Switches().get_bool(SafeRedis::kSwitchCv);
  static const config conf = make_conf();
  (void)conf;

  std::jthread close_handler;
  program::SetupCloseHandler(close_handler);
  std::jthread shutdown_listener([client = REDISDB] { SafeRedis::SubscribeRegister(client); });

  std::jthread sync_task, async_task, vision_task;
  const UseCases roads = pick_use_cases(security, cv);
  if (roads.security) {
    // With -cv too, the vision listener starts beside the security tasks.
    start_security_road(SecurityRoadSettings{.base = &config_json.base,
                                             .Monitoring_Alert_Threshold = config_json.Monitoring_Alert_Threshold,
                                             .SNMP_Enabled_Devices = config_json.SNMP_Enabled_Devices},
                        [&] {
                          if (roads.vision) program::start_vision_listener(REDISDB, vision_task);
                        });
  } else if (roads.vision) {
    program::start_vision_listener(REDISDB, vision_task);
  }
  if (roads.apm) {
    Logger::InfoLogger.Print("Starting Dispatra module. \tUse Case: APM");
    Configuration::Intialization("config.json");
    if (auto st = check_apm_settings(Configuration::Configuration); !st) {
      Logger::stop_program(1, st.error().text);
    }
    // The alert-id series go on from where the last run left them.
    LoadedSeries series = load_alert_series(kAlertSeriesFile, Support::system_clock().now());
    auto keep = [](const SeriesState& state) {
      if (auto st = save_alert_series(kAlertSeriesFile, state); !st) {
        Logger::ErrorLogger.Print("Failed to keep the alert-id series (ids issued from now on may be "
                                  "issued again after a restart today): " +
                                  Logger::outside_text(st.error().text));
      }
    };
    if (!series.refused.empty()) {
      Logger::ErrorLogger.Print("Refused the stored alert-id series, " + Logger::outside_text(series.refused) +
                                ": today's ids start at " + std::to_string(series.state.floor->counter + 1));
      keep(series.state);
    }
    static Type FaultType(Support::system_clock(), series.state, keep);
    static HealthScoreQueue HEALTHSCORE_RUNNING_LIST(
        Configuration::Configuration.AI_general.SplitCounter);
    static const ApmContext ctx{REDISDB,
                                &Configuration::Configuration,
                                SafeRedis::device_mac_address(),
                                &FaultType,
                                &Support::system_clock(),
                                &Support::real_sleeper(),
                                Configuration::band_hold_settings(Configuration::Configuration, true)};
    sync_task = std::jthread([](std::stop_token stop) { Routine_APM_Sync(ctx, stop); });
    async_task = std::jthread(
        [](std::stop_token stop) { Routine_APM_Async(ctx, HEALTHSCORE_RUNNING_LIST, stop); });
  }
  program::block_forever();
}

}  // namespace Dispatra
