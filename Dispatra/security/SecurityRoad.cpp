/*
 * Builds the objects of the security use case as function-local statics and starts the threads
 * that work on them. The lambdas and contexts refer to these statics by name or pointer, so they
 * have to outlast the call. Construction order matters: the configuration copy and device facts
 * come first, then the output client and the message routing, then the health store, the alert
 * builders and the tasks that use them all. The calling thread waits for a first health result
 * before it starts the alert loop, while the subscriptions and feeds already run beside it.
 */
#include "SecurityRoad.h"

#include <iostream>
#include <thread>

#include "DeviceFacts.h"
#include "HostProbes.h"
#include "InboundTasks.h"
#include "Logging_Core/Logger.h"
#include "Logging_Core/Stop.h"
#include "OutputClient.h"
#include "ResourceMonitor.h"
#include "RouteTable.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "ScoreAlerts.h"
#include "SecurityAlerts.h"
#include "SecurityTasks.h"
#include "SensorStates.h"
#include "Support_Core/Exit.h"
#include "SyncFeeds.h"

namespace Dispatra {

StorageLimits storage_limits(const Configuration::Mode_Storage& storage) {
  // The three limits are all 32-bit integers, so positional values in the wrong order would
  // compile unnoticed; the named initializers tie each setting to its limit.
  return {.MAX_ROWS = storage.Max_Rows,
          .MAX_SECS = storage.Max_Secs,
          .POST_EVENT_WINDOW = storage.Post_Event_Send_Time_secs};
}

// Meant to be called once: the objects are statics, so a second call would go on using the
// settings of the first. The precondition is a non-null settings.base, which is dereferenced
// without a check.
void start_security_road(const SecurityRoadSettings& settings, const std::function<void()>& start_beside) {
  // Copies the record, but base inside it stays a pointer, so the configuration it points to is
  // still shared and has to outlive the tasks. Being static also lets the lambdas below read it
  // without a capture.
  static const SecurityRoadSettings config_json = settings;
  const Configuration::ConfigStruct& base = *config_json.base;
  if (base.Outlane.OutputLocation.empty()) {
    Support::exit_with_message(1, "Outlane.OutputLocation is not set: the security use case sends every message "
                                  "to that server and cannot start without it");
  }
  // The device id of the alert records and the device facts. The host
  // probes keep their previous samples for the whole run.
  static HostProbes probes;
  // The id is learned before the facts because keep_device_facts takes it as an input. Both checks
  // have to end the process on failure, since the value() calls after them count on a result being
  // there.
  auto device_mac = probes.network.deviceMAC_alert();
  if (!device_mac) Support::exit_with_message(1, device_mac.error().text);
  auto facts = keep_device_facts(probes.network, device_mac.value());
  if (!facts) Support::exit_with_message(1, facts.error().text);
  static const DeviceFacts device_facts = std::move(facts.value());
  // The four timers of the security async feed start now.
  static const FeedTimers feed_timers = FeedTimers::at(Support::system_clock().steady_now());

  // The output client of the security traffic, with the storage-mode state
  // (its window limits, post_event_ts from now).
  static const OutputClient pubsub_redis(SafeRedis::RedisClient(
      base.Outlane.OutputLocation, output_options(output_password_from_environment())));
  // The mode is fetched through the base pointer at each call, whereas the limits are copied here
  // once, so a later change of the storage settings in the configuration would not reach this
  // object.
  static SecurityOutput security_output(SecurityOutputContext{
      .output = &pubsub_redis,
      .mode = [] { return config_json.base->Outlane.Mode; },
      .limits = storage_limits(base.Outlane.Mode_Storage),
      .clock = &Support::system_clock(),
      .root = "",
      .console = &std::cout,
      .write_notes = {}});
  // The fixed resource thresholds, which the metric and traffic feeds
  // evaluate their loads against.
  static Thresholds thresholds = thresholds_from(config_json.Monitoring_Alert_Threshold);

  // The health store, filled from Analytics on the output server.
  static HealthStore Analytics;
  // Done before the subscription below starts, so that the choice of groups is in place when the
  // first result arrives.
  Analytics.keep_only(groups_read(health_group_ids(base), config_json.SNMP_Enabled_Devices.size()));
  // The lambda is called on the spot, which lets the context be filled field by field and still be
  // const. The fields not named here keep their defaults.
  static const InboundContext analytics_ctx = [] {
    InboundContext c;
    c.client = pubsub_redis.client();
    c.health = &Analytics;
    return c;
  }();
  // The first task to start, so health results can come in while the rest is being built; the wait
  // further down looks at this same store.
  static std::jthread analytics_task([](std::stop_token stop) { analytics_subscription(analytics_ctx, stop); });

  // These handles stay empty until the objects their threads run on exist. They are static because
  // the destructor of a std::jthread requests a stop and joins, which at the end of this function
  // would stop the tasks and hold up the start.
  static std::jthread metric_feed, traffic_feed;
  static std::jthread monitor_task, alert_task;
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
                                  base.Outlane.Mode_Continuous.Max_async_freq);
      !st) {
    // Has to come before SecurityTasks is constructed, because that constructor starts the async
    // feed with this period at once.
    Support::exit_with_message(1, st.error().text);
  }
  // Shared through SecurityStart by the event and reading subscriptions and the async feed, so
  // they all work on one set of buffers.
  static EventBuffers event_buffers;
  // One alert log for every task of the use case.
  static AlertLog alert_log("", Support::system_clock(), &std::cout);
  const Configuration::GeneralSettings& general = base.General;
  // The constructor starts threads, so everything it is pointed to must be built by now. The
  // network switch is read once for these tasks, while the alert builders above ask for it again
  // through their callback.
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
      .Max_async_freq = base.Outlane.Mode_Continuous.Max_async_freq,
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
  // The feeds get two ways out: route passes through the continuous or storage mode of
  // security_output, output is the client itself.
  static const FeedContext feeds{
      .device_id = SafeRedis::device_mac_address(),
      .host_name = device_facts.hostName_sync_msg,
      .gateway_mac = device_facts.gatewayMac_sync_msg,
      .latitude = base.General.Default_LAT,
      .longitude = base.General.Default_LON,
      .location_name = base.General.Location_Name,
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
    metric.Routine_Security_Sync(config_json.base->Outlane.Mode_Continuous.Sync_freq, stop);
  });
  traffic_feed = std::jthread([](std::stop_token stop) { traffic.quorVexPayload_traffic(stop); });
  // An empty std::function would throw std::bad_function_call when called, so a caller with
  // nothing to start may pass one.
  if (start_beside) start_beside();
  // The alert algorithm, fixed when the program is built.
  if constexpr (Analyra_alg == 2) {
    // Read once, and the value picks the monitoring loop for the rest of the run; a later change
    // of the switch does not move the monitor to the other loop.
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
    // The wait blocks the calling thread, which is why the feeds, start_beside and the monitor are
    // started before it. Its result is dropped, so the alert loop starts whatever the wait
    // returns.
    std::cout << "update routine started\n";
    (void)wait_for_first_health(Analytics, Support::system_clock(), Support::real_sleeper(), &std::cout);
    // Publishes straight through the output client and not through security_output, so storage
    // mode does not hold these alerts back in its buffer file.
    static HealthGroupAlerts group_alerts(ScoreAlertContext{
        .groups = health_group_ids(base),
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
    // The route table of the configured channels.
    static const std::vector<RouteRow> router_table = readRouter(base);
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
    // Runs on the calling thread, unlike alertRoutineAlg2, which gets a thread and a stop token of
    // its own.
    average_alerts.alertRoutineAlg1(std::chrono::milliseconds(1000));
  } else {
    Logger::stop_program(1, "[!] Please Choose the correct Analyra algorithm. Option 1 or Option 2.");
  }
}

}  // namespace Dispatra
