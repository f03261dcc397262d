#pragma once
// The security-score alert loops of the security use case. The health-group
// loop (alertRoutineAlg2) scores every configured health group from the
// health store, one group about every second; a group at or below the
// detection threshold raises one group alert on QVXAlert_JSON and a line in
// the dated alert log, then, while it stays there, a "still abnormal"
// console line every 10 s; it alerts again only after its score was above
// the threshold. Each group has a latch of its own, so one abnormal group
// never holds back the scoring and alerts of the others.
//
// The group-average loop (alertRoutineAlg1) does the same for one score:
// the mean of the <group>_HS keys of the security groups of the route
// table.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <stop_token>
#include <string>
#include <vector>

#include "AlertLog.h"
#include "Configuration_Core/Configuration.h"
#include "HealthStore.h"
#include "OutputClient.h"
#include "OutsideKeys.h"
#include "RouteTable.h"
#include "SecurityAlerts.h"
#include "Support_Core/Clock.h"

namespace Dispatra {

// A score at or below this alerts.
inline constexpr double Detection_threshold = 85.0;
inline constexpr std::chrono::seconds kScorePass{1};
inline constexpr std::chrono::seconds kAbnormalWait{10};
// The waiting line comes again this often.
inline constexpr std::chrono::seconds kHealthWaitLineEvery{10};
inline constexpr const char* kHealthWaitLine = "[!] Waiting for Heath Score routine update.";

// Start-up's wait for the first health result: until analytics_update is
// set, prints kHealthWaitLine at once and then every kHealthWaitLineEvery
// (on the steady clock), sleeping in between on the store's updated()
// token, so that the store's first update ends the wait at once. False
// when `stop` was requested first.
bool wait_for_first_health(const HealthStore& health, Support::Clock& clock, Support::Sleeper& sleeper,
                           std::ostream* console, std::stop_token stop = {});
// A normal pass that finds a group's counter at this or more resets it.
inline constexpr std::int32_t kCountReset = 60;

// A score in exponent form with the fewest digits that read back exactly, a
// capital E and a signed exponent of at least two digits: 85 → "8.5E+01",
// 50 → "5E+01".
std::string exponent_text(double value);

// The group ids of Health_groups, in configuration order.
std::vector<std::int64_t> health_group_ids(const Configuration::ConfigStruct& config);

struct ScoreAlertContext {
  // The group ids of Health_groups, in configuration order.
  std::vector<std::int64_t> groups;
  const HealthStore* health = nullptr;
  const SecurityAlerts* alerts = nullptr;
  // Publishes a message in plain on a channel; a failure ends the process.
  std::function<void(const std::string& msg, const std::string& channel)> publishData;
  AlertLog* log = nullptr;
  Support::Clock* clock = &Support::system_clock();
  Support::Sleeper* sleeper = &Support::real_sleeper();
  std::ostream* console = nullptr;
};

class HealthGroupAlerts {
 public:
  explicit HealthGroupAlerts(ScoreAlertContext context);

  // alertRoutineAlg2: passes until `stop` is requested.
  void alertRoutineAlg2(std::stop_token stop = {});

  // One group's turn: score it, alert or report, then pause for the rest
  // of kScorePass. False when `stop` was requested during the pause.
  bool step(std::size_t index, std::stop_token stop = {});

  // 100 × the group's health, or 100 while the store has none for it.
  double score(std::int64_t group) const;

  // The per-group state (tests and diagnostics).
  const std::vector<double>& healthscore() const { return healthscore_; }
  const std::vector<std::int32_t>& count() const { return count_; }
  bool abnormal(std::size_t index) const { return latched_[index] != 0; }

 private:
  void print(const std::string& line);
  void send_alert(const std::string& name, double s);

  ScoreAlertContext ctx_;
  std::vector<double> healthscore_;
  std::vector<double> healthscore_aftermath_;
  std::vector<std::int32_t> count_;
  std::vector<char> latched_;
  // When each latched group prints its next "still abnormal" line.
  std::vector<std::chrono::steady_clock::time_point> next_report_;
};

// The distinct group ids of the security rows (channel name "security"
// before its first "_") in the order of their first row, and for each the
// AI location of that row.
struct SecurityGroups {
  std::vector<std::string> groups;
  std::vector<std::string> redis_loc;
};
SecurityGroups getGroupNamesSecurity(const std::vector<RouteRow>& route_table);

// The device's security value: the mean of the <group>_HS keys of the
// security groups, read through the bus wrapper (as the launcher writes
// them), capped at 1. A missing key counts as 1 ("redis: nil" on the
// console), and so does a key of another type or a value longer than
// kMaxScoreBytes (warned about once per key and cause through `warnings`,
// when given); a text that is no number counts as 0; no security group gives NaN,
// which never alerts. The error: a server that stays out of reach after
// the output client's retries.
Support::Result<double> healthScoreSecurity(const OutputClient& output, const std::vector<RouteRow>& route_table,
                                            std::ostream* console = nullptr, KeyWarnings* warnings = nullptr);

struct GroupAverageContext {
  const OutputClient* output = nullptr;  // the <group>_HS keys; its stop ends the program
  std::vector<RouteRow> router_table;
  const SecurityAlerts* alerts = nullptr;
  std::function<void(const std::string& msg, const std::string& channel)> publishData;
  AlertLog* log = nullptr;
  Support::Clock* clock = &Support::system_clock();
  Support::Sleeper* sleeper = &Support::real_sleeper();
  std::ostream* console = nullptr;
};

class GroupAverageAlerts {
 public:
  explicit GroupAverageAlerts(GroupAverageContext context);

  // alertRoutineAlg1: a pass every `wait` until `stop`.
  void alertRoutineAlg1(std::chrono::milliseconds wait, std::stop_token stop = {});

  // One pass: alert once when the score falls to the threshold, a "still
  // abnormal" line every 10 s while it stays there, then pause for the
  // rest of `wait`. False when `stop` was requested during the pause.
  bool step(std::chrono::milliseconds wait, std::stop_token stop = {});

  bool abnormal() const { return latched_; }
  std::int32_t count() const { return count_; }

 private:
  void print(const std::string& line);

  GroupAverageContext ctx_;
  std::int32_t count_ = 0;
  bool latched_ = false;
  std::chrono::steady_clock::time_point next_report_;
  KeyWarnings key_warnings_;
};

}  // namespace Dispatra
