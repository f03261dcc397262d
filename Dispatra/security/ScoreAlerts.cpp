#include "ScoreAlerts.h"

#include <charconv>
#include <cstdio>
#include <ostream>
#include <string_view>
#include <system_error>

#include "Logging_Core/Logger.h"
#include "Logging_Core/TextForm.h"

namespace Dispatra {

std::string exponent_text(double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (res.ec != std::errc{}) return Logger::float_text(value);
  std::string text(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = text.find('e');
  if (e != std::string::npos) text[e] = 'E';
  return text;
}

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

void HealthGroupAlerts::send_alert(const std::string& name, double s) {
  auto msg = ctx_.alerts->alertAbnormalPayload_Alg2(name, s);
  if (!msg) {
    Logger::ErrorLogger.Print("Group " + name + " alert not sent: " + msg.error().text);
    return;
  }
  print("Payload: " + msg.value());
  ctx_.publishData(msg.value(), kAlertChannel);
  print("[!] Group " + name + " Alert Detected! MQTT msg sent! HealthScore: " + scores_text(healthscore_));
  ctx_.log->ilog(kAlertLogName,
                 "[!] Group " + name + " Alert Detected! MQTT msg sent! HealthScore: " + exponent_text(s));
}

bool HealthGroupAlerts::step(std::size_t i, std::stop_token stop) {
  const auto start = ctx_.clock->steady_now();
  const double s = score(ctx_.groups[i]);
  healthscore_[i] = s;
  const std::string name = std::to_string(ctx_.groups[i]);

  if (s <= Detection_threshold) {
    if (!latched_[i]) {
      send_alert(name, s);
      print(elapsed_text(ctx_.clock->steady_now() - start) + "\n");
      latched_[i] = 1;
      next_report_[i] = start + kAbnormalWait;
    } else if (ctx_.clock->steady_now() >= next_report_[i]) {
      // The group has had its alert: report it on the console every 10 s
      // until it recovers, without holding back the other groups.
      healthscore_aftermath_[i] = s;
      print("[!] Group " + name + " is still abnormal! No msg sent. HealthScore: " +
            scores_text(healthscore_aftermath_));
      count_[i] += 10;
      next_report_[i] += kAbnormalWait;
    }
  } else if (latched_[i]) {
    healthscore_aftermath_[i] = s;
    print("[*] Group " + name + " is above the threshold again. No msg sent. HealthScore: " +
          scores_text(healthscore_aftermath_));
    count_[i] += 10;
    latched_[i] = 0;
  } else {
    if (count_[i] < kCountReset) {
      print("[*] Group " + name + " normal. No msg sent. HealthScore: " + scores_text(healthscore_));
    } else {
      // No back-to-normal message exists for these loops: say so.
      count_[i] = 0;
      print("[*] Group " + name + " normal, no message sent. HealthScore: " + scores_text(healthscore_));
    }
    print(elapsed_text(ctx_.clock->steady_now() - start) + "\n");
    ++count_[i];
  }

  const auto spent = ctx_.clock->steady_now() - start;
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
  for (;;) {
    for (std::size_t i = 0; i < ctx_.groups.size(); ++i) {
      if (!step(i, stop)) return;
    }
  }
}

}  // namespace Dispatra
