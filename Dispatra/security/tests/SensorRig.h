#pragma once
// The sensor state table with what it talks to, for the tests of the table
// and of the feeds: a real output server with listeners on QVXAlert_JSON
// and Security_Sync_JSON, the alert builders, the alert log in a temporary
// root, and a manual clock whose sleeps advance it.

#include <chrono>
#include <string>
#include <vector>

#include "AlertLog.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "SecurityAlerts.h"
#include "SecurityOutput.h"
#include "SensorStates.h"
#include "support/BusListener.h"
#include "support/ManualClock.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

namespace Dispatra::sensor_rig {

inline const std::string kMac = "aa:bb:cc:00:00:01";      // device_mac
inline const std::string kLibrary = "aa:bb:cc:00:00:02";  // the library's device id
// 2026-12-14T09:05:07.042Z
inline const Support::Clock::time_point kAt{std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} +
                                            std::chrono::hours(9) + std::chrono::minutes(5) +
                                            std::chrono::seconds(7) + std::chrono::milliseconds(42)};

// A sleeper that returns at once and moves no time.
class NoPause final : public Support::Sleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds, std::stop_token stop = {}) override { return !stop.stop_requested(); }
};

struct Rig {
  // `pauses`: the evaluations' 5 s pause advances the manual clock;
  // otherwise they take no time at all.
  explicit Rig(bool pauses = true)
      : client(server.address(), output_options("")),
        output(client, [this](const std::string& e) { stops.push_back(e); }, &clock, &clock),
        clock(kAt),
        alerts(AlertContext{kMac, kLibrary, [this] { return network; }, &clock, &output}),
        log(root.path().string() + "/", clock),
        sensors(SensorContext{.host_name = "board",
                              .ip = "192.168.1.20",
                              .alerts = &alerts,
                              .log = &log,
                              .clock = &clock,
                              .sleeper = pauses ? static_cast<Support::Sleeper*>(&clock) : &no_pause,
                              .console = nullptr}),
        alert_listener(client, kAlertChannel, TestSupport::BusListener::Coding::Plain),
        sync_listener(client, kSecuritySyncChannel, TestSupport::BusListener::Coding::Plain) {
    SafeRedis::set_process_values("QUORVEX_580", kLibrary, "sensor-test-key");
  }

  // The lines of the alert log ("" when it does not exist).
  std::string alert_log() const {
    std::error_code ec;
    if (!std::filesystem::exists(root.path() / kAlertLogFile, ec)) return "";
    return root.read(kAlertLogFile);
  }

  // Waits until `n` alerts have arrived (bounded), then gives them all.
  std::vector<std::string> alerts_after(std::size_t n) const {
    if (n > 0) (void)alert_listener.wait_for([](const std::string&) { return true; }, n - 1, std::chrono::seconds(20));
    return alert_listener.messages();
  }

  TestSupport::RedisServer server;
  SafeRedis::RedisClient client;
  std::vector<std::string> stops;
  OutputClient output;
  TestSupport::ManualClock clock;
  NoPause no_pause;
  bool network = false;
  SecurityAlerts alerts;
  TestSupport::TempDir root{"sensor-rig"};
  AlertLog log;
  SensorStates sensors;
  TestSupport::BusListener alert_listener;
  TestSupport::BusListener sync_listener;
};

}  // namespace Dispatra::sensor_rig
