/*
 * Two loops turn health scores into security alerts, one with a latch per health group fed from
 * the health store, the other with a single latch fed from the mean of the security groups' score
 * keys. Each pass scores, compares with Detection_threshold, then alerts, reports or prints a
 * normal line, and sleeps for what is left of the pass. The latch separates the first low pass,
 * which publishes, from the following ones, which only report on the console. Latches, counters
 * and report times live in the objects between passes and are changed by step without a lock.
 */
#include "ScoreAlerts.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string_view>
#include <system_error>

#include "Logging_Core/Logger.h"
#include "Logging_Core/TextForm.h"
#include "SafeRedis_Core/BusWrapper.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "Support_Core/NumberText.h"

namespace Dispatra {

std::string exponent_text(double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (res.ec != std::errc{}) return Logger::float_text(value);
  std::string text(buf, static_cast<std::size_t>(res.ptr - buf));
  // to_chars writes a small e; the texts for infinity and NaN contain none and pass unchanged.
  const std::size_t e = text.find('e');
  if (e != std::string::npos) text[e] = 'E';
  return text;
}

namespace score_alerts {
namespace {

std::string scores_text(const std::vector<double>& scores) {
  std::string out;
  Logger::append_operand(out, scores);
  return out;
}

std::string elapsed_text(std::chrono::steady_clock::duration d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "[*] Time elapsed: %.4f ms",
                std::chrono::duration<double, std::milli>(d).count());
  return buf;
}

}  // namespace
}  // namespace score_alerts

std::vector<std::int64_t> health_group_ids(const Configuration::ConfigStruct& config) {
  std::vector<std::int64_t> ids;
  for (const Configuration::HealthGroup& g : config.Health_groups) ids.push_back(g.GroupID);
  return ids;
}

bool wait_for_first_health(const HealthStore& health, Support::Clock& clock, Support::Sleeper& sleeper,
                           std::ostream* console, std::stop_token stop) {
  // A program at rest may wait here for days: a wake-up five times a
  // second was most of its CPU, so the wait sleeps until the update, the
  // stop or the next line, whichever comes first.
  std::stop_source wake;
  // One sleep can watch only one token, so both events are funnelled into wake. A stop_callback
  // runs at once when its token has already fired, so an update that came before this point is not
  // slept through.
  std::stop_callback on_stop(stop, [&wake] { wake.request_stop(); });
  std::stop_callback on_update(health.updated(), [&wake] { wake.request_stop(); });
  std::optional<std::chrono::steady_clock::time_point> shown;
  while (!health.analytics_update.load()) {
    // Tested after the update flag: when both are set, the wait reports success.
    if (stop.stop_requested()) return false;
    const auto now = clock.steady_now();
    // The first turn prints because shown is empty. The sleep below is measured from the last
    // line, not from now: a line at 0 s and a wake-up at 4 s leave 6 s to sleep.
    if (!shown || now - *shown >= kHealthWaitLineEvery) {
      if (console != nullptr) *console << kHealthWaitLine << '\n';
      shown = now;
    }
    (void)sleeper.sleep_for(*shown + kHealthWaitLineEvery - now, wake.get_token());
  }
  return true;
}

// The vectors run parallel to ctx_.groups and are sized from it after the move, which works
// because ctx_ is declared first. The group list must keep its length afterwards, as step indexes
// without a check.
HealthGroupAlerts::HealthGroupAlerts(ScoreAlertContext context)
    : ctx_(std::move(context)),
      healthscore_(ctx_.groups.size(), 0.0),
      healthscore_aftermath_(ctx_.groups.size(), 0.0),
      count_(ctx_.groups.size(), 0),
      latched_(ctx_.groups.size(), 0),
      next_report_(ctx_.groups.size()) {}

double HealthGroupAlerts::score(std::int64_t group) const {
  return 100 * ctx_.health->lookup(group).value_or(1.0);
}

void HealthGroupAlerts::print(const std::string& line) {
  if (ctx_.console) *ctx_.console << line << '\n';
}

// Logs a payload that cannot be built and returns normally; step latches either way, so the
// failure is logged once per low spell and not on each pass.
void HealthGroupAlerts::send_alert(const std::string& name, double s) {
  auto msg = ctx_.alerts->alertAbnormalPayload_Alg2(name, s);
  if (!msg) {
    Logger::ErrorLogger.Print("Group " + name + " alert not sent: " + msg.error().text);
    return;
  }
  print("Payload: " + msg.value());
  ctx_.publishData(msg.value(), kAlertChannel);
  print("[!] Group " + name +
        " Alert Detected! MQTT msg sent! HealthScore: " + score_alerts::scores_text(healthscore_));
  ctx_.log->ilog(kAlertLogName,
                 "[!] Group " + name + " Alert Detected! MQTT msg sent! HealthScore: " + exponent_text(s));
}

bool HealthGroupAlerts::step(std::size_t i, std::stop_token stop) {
  const auto start = ctx_.clock->steady_now();
  const double s = score(ctx_.groups[i]);
  // Stored before send_alert, which prints the whole vector. The other entries show the score of
  // their own last turn, or 0 before their first.
  healthscore_[i] = s;
  const std::string name = std::to_string(ctx_.groups[i]);

  if (s <= Detection_threshold) {
    if (!latched_[i]) {
      send_alert(name, s);
      print(score_alerts::elapsed_text(ctx_.clock->steady_now() - start) + "\n");
      latched_[i] = 1;
      // Counted from the start of the turn, so the time spent sending does not delay the first
      // report.
      next_report_[i] = start + kAbnormalWait;
    } else if (ctx_.clock->steady_now() >= next_report_[i]) {
      // The group has had its alert: report it on the console every 10 s
      // until it recovers, without holding back the other groups.
      healthscore_aftermath_[i] = s;
      print("[!] Group " + name + " is still abnormal! No msg sent. HealthScore: " +
            score_alerts::scores_text(healthscore_aftermath_));
      count_[i] += 10;
      // Advances the old deadline instead of restarting from now, so late turns do not shift the
      // rhythm: an alert at 0 s and a turn at 12 s print a line and leave the next one due at 20
      // s.
      next_report_[i] += kAbnormalWait;
    }
  } else if (latched_[i]) {
    // There is no margin above the threshold: 85.1 unlatches, and a following 85 alerts again.
    healthscore_aftermath_[i] = s;
    print("[*] Group " + name + " is above the threshold again. No msg sent. HealthScore: " +
          score_alerts::scores_text(healthscore_aftermath_));
    count_[i] += 10;
    latched_[i] = 0;
  } else {
    // The counter gains 1 per normal pass and 10 per abnormal report or recovery. From 35, two
    // reports and a recovery make 65, so the next normal pass resets it and leaves it at 1 after
    // the increment below.
    if (count_[i] < kCountReset) {
      print("[*] Group " + name + " normal. No msg sent. HealthScore: " + score_alerts::scores_text(healthscore_));
    } else {
      // No back-to-normal message exists for these loops: say so.
      count_[i] = 0;
      print("[*] Group " + name + " normal, no message sent. HealthScore: " + score_alerts::scores_text(healthscore_));
    }
    print(score_alerts::elapsed_text(ctx_.clock->steady_now() - start) + "\n");
    ++count_[i];
  }

  const auto spent = ctx_.clock->steady_now() - start;
  // An overlong turn skips the sleep but still has to notice a stop. Otherwise 300 ms of work
  // leaves 700 ms of pause.
  if (spent >= kScorePass) return !stop.stop_requested();
  return ctx_.sleeper->sleep_for(kScorePass - spent, stop);
}

void HealthGroupAlerts::alertRoutineAlg2(std::stop_token stop) {
  if (ctx_.groups.empty()) {
    // Nothing to score: wait for the end instead of spinning.
    while (ctx_.sleeper->sleep_for(kScorePass, stop)) {
    }
    return;
  }
  // The pause belongs to each turn, so with five groups each one is scored about every 5 s.
  for (;;) {
    for (std::size_t i = 0; i < ctx_.groups.size(); ++i) {
      if (!step(i, stop)) return;
    }
  }
}

SecurityGroups getGroupNamesSecurity(const std::vector<RouteRow>& route_table) {
  SecurityGroups out;
  for (const RouteRow& row : route_table) {
    const std::string& name = row[0];
    // Compares the whole part before the first underscore: "security" and "security_a" match,
    // "securityx_a" does not.
    if (name.substr(0, name.find('_')) != "security") continue;
    const std::string& group = row[5];
    bool seen = false;
    // A linear search keeps the order of first appearance; both output vectors grow together, so
    // equal indexes belong to the same group.
    for (const std::string& g : out.groups) seen = seen || g == group;
    if (seen) continue;
    out.groups.push_back(group);
    out.redis_loc.push_back(row[4]);
  }
  return out;
}

Support::Result<double> healthScoreSecurity(const OutputClient& output, const std::vector<RouteRow>& route_table,
                                            std::ostream* console, KeyWarnings* warnings) {
  const SecurityGroups security = getGroupNamesSecurity(route_table);
  double sum = 0;
  for (const std::string& group : security.groups) {
    const std::string key = group + "_HS";
    const OutsideValue text = read_outside_key(output, key, kMaxScoreBytes, KeyCoding::Wrapper, true);
    switch (text.outcome) {
      case OutsideValue::Outcome::Lost:
        // One unreachable read gives up the whole result, so no mean is formed from part of the
        // groups.
        return Support::Error::failure(text.error);
      case OutsideValue::Outcome::Missing:
        // A group whose score was never written counts as healthy.
        if (console) *console << "redis: nil " << text.error << '\n';
        sum += 1.0;
        break;
      case OutsideValue::Outcome::Bad:
        // As if it had never been written, not as a score of 0 that alerts.
        if (warnings != nullptr) warn_bad_key(*warnings, key, text.error, "the group counts as healthy");
        sum += 1.0;
        break;
      case OutsideValue::Outcome::Value:
        // Text that does not parse adds 0 and pulls the mean down, unlike a missing key.
        sum += Support::parse_f64(text.value).value_or(0.0);
        break;
    }
  }
  // No security group: 0 / 0, which never alerts.
  const double mean = sum / static_cast<double>(security.groups.size());
  // The comparison is false for NaN, which therefore passes through uncapped. For a finite case,
  // "1", a missing key and "0.4" give 2.4 / 3 = 0.8, which step turns into 80 and alerts on.
  return mean >= 1 ? 1.0 : mean;
}

GroupAverageAlerts::GroupAverageAlerts(GroupAverageContext context) : ctx_(std::move(context)) {}

void GroupAverageAlerts::print(const std::string& line) {
  if (ctx_.console) *ctx_.console << line << '\n';
}

// Follows the same latch cycle as HealthGroupAlerts::step, but reads the keys afresh on each pass.
// A lost read returns before the latch and counter are touched.
bool GroupAverageAlerts::step(std::chrono::milliseconds wait, std::stop_token stop) {
  const auto start = ctx_.clock->steady_now();
  auto value = healthScoreSecurity(*ctx_.output, ctx_.router_table, ctx_.console, &key_warnings_);
  if (!value) {
    ctx_.output->stop(value.error().text);
    return false;  // reached only when the stop function returns (tests)
  }
  const double s = 100 * value.value();
  const std::string shown = Logger::float_text(s);

  // NaN fails this test too and is handled as a score above the threshold.
  if (s <= Detection_threshold) {
    if (!latched_) {
      auto msg = ctx_.alerts->alertAbnormalPayload(s);
      if (!msg) {
        Logger::ErrorLogger.Print("Security score alert not sent: " + msg.error().text);
      } else {
        print("Payload: " + msg.value());
        ctx_.publishData(msg.value(), kAlertChannel);
        print("[!] Alert Detected! MQTT msg sent! HealthScore: " + shown);
        ctx_.log->ilog(kAlertLogName, "[!] Alert Detected! MQTT msg sent! HealthScore: " + exponent_text(s));
      }
      print(score_alerts::elapsed_text(ctx_.clock->steady_now() - start) + "\n");
      latched_ = true;
      next_report_ = start + kAbnormalWait;
    } else if (ctx_.clock->steady_now() >= next_report_) {
      print("[!] Device is still abnormal! No msg sent. HealthScore: " + shown);
      count_ += 10;
      next_report_ += kAbnormalWait;
    }
  } else if (latched_) {
    print("[*] Device is above the threshold again. No msg sent. HealthScore: " + shown);
    count_ += 10;
    latched_ = false;
  } else {
    if (count_ < kCountReset) {
      print("[*] Device normal. No msg sent. HealthScore: " + shown);
    } else {
      count_ = 0;
      print("[*] Device normal, no message sent. HealthScore: " + shown);
    }
    print(score_alerts::elapsed_text(ctx_.clock->steady_now() - start) + "\n");
    ++count_;
  }
  const auto spent = ctx_.clock->steady_now() - start;
  // A wait of zero never sleeps, yet the loop still ends on a stop.
  if (spent >= wait) return !stop.stop_requested();
  return ctx_.sleeper->sleep_for(wait - spent, stop);
}

// Ends on a stop request, or after a lost read once the output client's stop has returned.
void GroupAverageAlerts::alertRoutineAlg1(std::chrono::milliseconds wait, std::stop_token stop) {
  while (step(wait, stop)) {
  }
}

}  // namespace Dispatra
