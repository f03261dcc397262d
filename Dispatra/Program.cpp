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
#include "DeviceFacts.h"
#include "HostProbes.h"
#include "OutputClient.h"
#include "RouteTable.h"
#include "SecurityTasks.h"
#include "ResourceMonitor.h"
#include "ScoreAlerts.h"
#include "SecurityAlerts.h"
#include "SecurityOutput.h"
#include "SensorStates.h"
#include "SyncFeeds.h"

namespace Dispatra {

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

int run(int argc, char** argv) {
  std::cout << std::unitbuf;
  // Before any thread exists, so every thread inherits the mask.
  const sigset_t set = close_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Package start-up: the device id of the alert records, the start-up
  // copy of the configuration, the device facts, the local bus. The host
  // probes keep their previous samples for the whole run.
  static HostProbes probes;
  auto device_mac = probes.network.deviceMAC_alert();
  if (!device_mac) Support::exit_with_message(1, device_mac.error().text);
  auto cfg_text = readCfg2();
  if (!cfg_text) Support::exit_with_message(1, cfg_text.error().text);
  static const StartupConfig config_json = decode_startup_config(cfg_text.value());
  auto facts = keep_device_facts(probes.network, device_mac.value());
  if (!facts) Support::exit_with_message(1, facts.error().text);
  static const DeviceFacts device_facts = std::move(facts.value());
  (void)device_facts;
  // The four timers of the security async feed start now.
  static const FeedTimers feed_timers = FeedTimers::at(Support::system_clock().steady_now());
  const SafeRedis::RedisClient REDISDB(kLocalBus);
  register_switches(SafeRedis::Switches());

  // The output client of the security traffic, with the storage-mode state
  // (its window limits, post_event_ts from now) and the route table of the
  // configured channels, all before the command line is read. Making the
  // client sends nothing, so an empty address does no harm until the
  // security use case uses it.
  static const OutputClient pubsub_redis(SafeRedis::RedisClient(
      config_json.base.Outlane.OutputLocation, output_options(output_password_from_environment())));
  const Configuration::Mode_Storage& storage = config_json.base.Outlane.Mode_Storage;
  static SecurityOutput security_output(SecurityOutputContext{
      .output = &pubsub_redis,
      .mode = [] { return config_json.base.Outlane.Mode; },
      .limits = {.MAX_ROWS = storage.Max_Rows,
                 .MAX_SECS = storage.Max_Secs,
                 .POST_EVENT_WINDOW = storage.Post_Event_Send_Time_secs},
      .clock = &Support::system_clock(),
      .root = "",
      .console = &std::cout,
      .write_notes = {}});
  static const std::vector<RouteRow> router_table = readRouter(config_json.base);
  // The fixed resource thresholds, which the metric and traffic feeds
  // evaluate their loads against.
  static Thresholds thresholds = thresholds_from(config_json.Monitoring_Alert_Threshold);

  Logger::Intialization("Dispatra.txt", 1, 1);
  SafeRedis::Intialization(argc, argv);
  const bool security = SafeRedis::Switches().get_bool(SafeRedis::kSwitchSecurity);
  const bool cv = SafeRedis::Switches().get_bool(SafeRedis::kSwitchCv);
  static const config conf = make_conf();
  (void)conf;

  // The health store, filled from Analytics on the output server in every
  // use case.
  static HealthStore Analytics;
  Analytics.keep_only(groups_read(health_group_ids(config_json.base), config_json.SNMP_Enabled_Devices.size()));
  static const InboundContext analytics_ctx = [] {
    InboundContext c;
    c.client = pubsub_redis.client();
    c.health = &Analytics;
    return c;
  }();
  std::jthread analytics_task([](std::stop_token stop) { analytics_subscription(analytics_ctx, stop); });
  std::jthread close_handler;
  SetupCloseHandler(close_handler);
  std::jthread shutdown_listener([client = REDISDB] { SafeRedis::SubscribeRegister(client); });

  std::jthread sync_task, async_task, vision_task;
  std::jthread metric_feed, traffic_feed;
  std::jthread monitor_task, alert_task;
  const UseCases roads = pick_use_cases(security, cv);
  if (roads.security) {
    // The alert builders, for the tasks of the use case.
    static const SecurityAlerts alerts(AlertContext{
        .device_mac = device_facts.device_mac,
        .device_mac_address = SafeRedis::device_mac_address(),
        .network = [] { return SafeRedis::Switches().get_bool(kSwitchNetwork); },
        .clock = &Support::system_clock(),
        .output = &pubsub_redis});
    // The event and reading subscriptions, the remote-device tasks with
    // -network, then the async feed.
    if (auto st = check_feed_period("Outlane.Mode_Continuous.Max_async_freq",
                                    config_json.base.Outlane.Mode_Continuous.Max_async_freq);
        !st) {
      Support::exit_with_message(1, st.error().text);
    }
    static EventBuffers event_buffers;
    // One alert log for every task of the use case.
    static AlertLog alert_log("", Support::system_clock(), &std::cout);
    const Configuration::GeneralSettings& general = config_json.base.General;
    static const SecurityTasks security_tasks(SecurityStart{
        .output = &pubsub_redis,
        .security_output = &security_output,
        .alerts = &alerts,
        .health = &Analytics,
        .buffers = &event_buffers,
        .probes = &probes,
        .facts = &device_facts,
        .alert_log = &alert_log,
        .device_id = SafeRedis::device_mac_address(),
        .network = SafeRedis::Switches().get_bool(kSwitchNetwork),
        .SNMP_Enabled_Devices = config_json.SNMP_Enabled_Devices,
        .site = {general.Default_LAT, general.Default_LON, general.Location_Name},
        .Max_async_freq = config_json.base.Outlane.Mode_Continuous.Max_async_freq,
        .timers = feed_timers,
        .clock = &Support::system_clock(),
        .sleeper = &Support::real_sleeper(),
        .console = &std::cout});
    (void)security_tasks;
    // The sensor state table, empty, and the metric and traffic feeds.
    static SensorStates sensors(SensorContext{.host_name = device_facts.host_name,
                                              .ip = device_facts.ip,
                                              .alerts = &alerts,
                                              .log = &alert_log,
                                              .clock = &Support::system_clock(),
                                              .sleeper = &Support::real_sleeper(),
                                              .console = &std::cout});
    static const FeedContext feeds{
        .device_id = SafeRedis::device_mac_address(),
        .host_name = device_facts.hostName_sync_msg,
        .gateway_mac = device_facts.gatewayMac_sync_msg,
        .latitude = config_json.base.General.Default_LAT,
        .longitude = config_json.base.General.Default_LON,
        .location_name = config_json.base.General.Location_Name,
        .network = [] { return SafeRedis::Switches().get_bool(kSwitchNetwork); },
        .output = &pubsub_redis,
        .route = &security_output,
        .sensors = &sensors,
        .thresholds = &thresholds,
        .clock = &Support::system_clock(),
        .sleeper = &Support::real_sleeper(),
        .console = &std::cout};
    static MetricFeed metric(feeds, probes.system);
    static TrafficFeed traffic(feeds, probes.system, probes.network);
    metric_feed = std::jthread([](std::stop_token stop) {
      metric.Routine_Security_Sync(config_json.base.Outlane.Mode_Continuous.Sync_freq, stop);
    });
    traffic_feed = std::jthread([](std::stop_token stop) { traffic.quorVexPayload_traffic(stop); });
    // With -cv too, the vision listener starts now: behind the wait for
    // the first health result below (or the group-average loop, which
    // never returns) the vision engine's results would be lost unheard.
    if (roads.vision) start_vision_listener(REDISDB, vision_task);
    // The alert algorithm, fixed when the program is built.
    if constexpr (Analyra_alg == 2) {
      const bool network = SafeRedis::Switches().get_bool(kSwitchNetwork);
      std::cout << "update routine started " << (network ? "true" : "false") << '\n';
      static ResourceMonitor monitor(MonitorContext{.output = &pubsub_redis,
                                                    .health = &Analytics,
                                                    .sensors = &sensors,
                                                    .alerts = &alerts,
                                                    .log = &alert_log,
                                                    .host_name = device_facts.host_name,
                                                    .ip = device_facts.ip,
                                                    .thresholds = config_json.Monitoring_Alert_Threshold,
                                                    .sleeper = &Support::real_sleeper(),
                                                    .console = &std::cout,
                                                    .error_log = {},
                                                    .warning_log = {}});
      if (network) {
        std::cout << "network mode enabled\n";
        monitor_task = std::jthread([](std::stop_token stop) { monitor.monitoring2(stop); });
      } else {
        std::cout << "network mode disabled\n";
        monitor_task = std::jthread([](std::stop_token stop) { monitor.monitoring(stop); });
      }
      std::cout << "update routine started\n";
      (void)wait_for_first_health(Analytics, Support::system_clock(), Support::real_sleeper(), &std::cout);
      static HealthGroupAlerts group_alerts(ScoreAlertContext{
          .groups = health_group_ids(config_json.base),
          .health = &Analytics,
          .alerts = &alerts,
          .publishData = [](const std::string& msg,
                            const std::string& channel) { pubsub_redis.publishData(msg, channel); },
          .log = &alert_log,
          .clock = &Support::system_clock(),
          .sleeper = &Support::real_sleeper(),
          .console = &std::cout});
      alert_task = std::jthread([](std::stop_token stop) { group_alerts.alertRoutineAlg2(stop); });
    } else if constexpr (Analyra_alg == 1) {
      static GroupAverageAlerts average_alerts(GroupAverageContext{
          .output = &pubsub_redis,
          .router_table = router_table,
          .alerts = &alerts,
          .publishData = [](const std::string& msg,
                            const std::string& channel) { pubsub_redis.publishData(msg, channel); },
          .log = &alert_log,
          .clock = &Support::system_clock(),
          .sleeper = &Support::real_sleeper(),
          .console = &std::cout});
      average_alerts.alertRoutineAlg1(std::chrono::milliseconds(1000));
    } else {
      Logger::stop_program(1, "[!] Please Choose the correct Analyra algorithm. Option 1 or Option 2.");
    }
  } else if (roads.vision) {
    start_vision_listener(REDISDB, vision_task);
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
                                &Support::real_sleeper()};
    sync_task = std::jthread([](std::stop_token stop) { Routine_APM_Sync(ctx, stop); });
    async_task = std::jthread(
        [](std::stop_token stop) { Routine_APM_Async(ctx, HEALTHSCORE_RUNNING_LIST, stop); });
  }
  block_forever();
}

}  // namespace Dispatra
