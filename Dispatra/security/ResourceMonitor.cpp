/*
 * Compares readings of load, disk and traffic in group "2" of the engine output with learned
 * bounds, and sends an alert when one goes over and a notice when it is stable again. monitoring
 * passes each text to message; monitoring2 first loads the id map and then passes each text to
 * message2. Both lead to examine, which fetches the bounds and makes the comparisons. latch_
 * carries over between messages which metrics have an alert out. Repeating warnings go through
 * warn_once, and lines about unreadable messages through unreadable_.
 */
#include "ResourceMonitor.h"

#include <cmath>
#include <ostream>
#include <vector>

#include <nlohmann/json.hpp>

#include "InboundTasks.h"
#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "Logging_Core/TextForm.h"
#include "OutsideKeys.h"
#include "Readers.h"
#include "SafeRedis_Core/BusWrapper.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "Support_Core/JsonRead.h"
#include "Support_Core/NumberText.h"

namespace Dispatra {

namespace resource_monitor {
namespace {

// One row per watched metric. The row's index also selects its latch, its name in the group and
// its learned bound.
struct Metric {
  const char* channel;
  // A pointer to member, so that examine can pick this metric's threshold out of ctx_.thresholds
  // without a switch.
  std::int32_t Configuration::MonitoringAlertThreshold::*threshold;
  const char* ai_name;
  const char* sensor_id;
  const char* tag;
  bool traffic;
  const char* over_title;
  const char* over_before;  // S, this, B, over_after
  const char* over_after;
  const char* stable_title;
  const char* stable_text;  // S, this
};

using T = Configuration::MonitoringAlertThreshold;

// The rows must keep the order of bound_keys, starting at monitoring_14, because examine finds the
// bound of a row by its position. The first three rows are also told apart by index when examine
// prints.
const std::array<Metric, kMonitoredMetrics> kMetrics = {{
    {"monitoring_14", &T::Cpu_percentage, "AI_CPU", "CPU_Usage", "cob", false, "CPU usage is down",
     " % (CPU usage) is above AI defined limit of ", " %", "CPU usage: Now stable", " % CPU usage: Now stable"},
    {"monitoring_15", &T::Memory_percentage, "AI_RAM", "MEM_Usage", "rob", false, "Memory usage is down",
     "% (Memory usage) is above AI defined limit of ", " %", "Memory usage: Now stable",
     " % (Memory usage): Now stable"},
    {"monitoring_16", &T::DiskUtilization_percentage, "AI_Disk", "Disk_Util", "dob", false,
     "Disk utilization is down", " % (Disk Utilization) is above AI defined limit of ", " % ",
     "Disk utilization: Now stable", " % (Disk Utilization): Now stable"},
    {"monitoring_17", &T::NetworkTrafficDownload_MB_per_sec, "AI_NetD", "Net_Download", "tdob", true,
     "Traffic download is down", " MB/S (Traffic download) is above AI defined limit of ", " MB/S",
     "Traffic download: Now stable", " MB/S (Traffic download): Now stable"},
    {"monitoring_18", &T::NetworkTrafficUpload_MB_per_sec, "AI_NetU", "Net_Upload", "tuob", true,
     "Traffic upload is down", " MB/S (Traffic upload) is above AI defined limit of ", " MB/S",
     "Traffic upload: Now stable", " MB/S (Traffic upload): Now stable"},
}};

// The 18 keys of the one MGET: _L, _R, _UB of monitoring_14 .. monitoring_19.
std::vector<std::string> bound_keys() {
  // The list runs to monitoring_19 although the table ends at monitoring_18. examine rejects an
  // answer that does not hold exactly 18 values, so the two must change together.
  std::vector<std::string> keys;
  for (int i = 14; i <= 19; ++i) {
    std::string base = "monitoring_";  // appended, not joined: g++ 12 warns falsely (-Wrestrict) on 32-bit
    base += std::to_string(i);
    keys.push_back(base + "_L");
    keys.push_back(base + "_R");
    keys.push_back(base + "_UB");
  }
  return keys;
}

// The shown value of a reading or bound: percent for the loads, MB/s for
// the traffic.
double shown(const Metric& m, double v) { return m.traffic ? v * 100000 / 1048576 : 100 * v; }

std::string FloatToString(double v) { return Support::format_f3(v); }

// These are the names message looks up in the group; message2 uses the ids from ID_MAP instead.
std::array<std::string, kMonitoredMetrics> channel_names() {
  std::array<std::string, kMonitoredMetrics> names;
  for (int k = 0; k < kMonitoredMetrics; ++k) names[k] = kMetrics[k].channel;
  return names;
}

}  // namespace
}  // namespace resource_monitor

ResourceMonitor::ResourceMonitor(MonitorContext context) : ctx_(std::move(context)) {}

void ResourceMonitor::error(const std::string& line) const {
  if (ctx_.error_log) {
    ctx_.error_log(line);
  } else {
    Logger::ErrorLogger.Print(line);
  }
}

void ResourceMonitor::warn_once(const std::string& cause) {
  // The whole text is the key, so a part that varies makes a new cause and another entry in
  // warned_.
  if (!warned_.insert(cause).second) return;
  if (ctx_.warning_log) {
    ctx_.warning_log(cause);
  } else {
    Logger::WarningLogger.Print(cause);
  }
}

void ResourceMonitor::print(const std::string& line) const {
  if (ctx_.console) *ctx_.console << line << '\n';
}

// Sends nothing. A metric that was latched gets no stable notice afterwards, since that needs a
// latch of 1, and may raise a new alert.
void ResourceMonitor::monitoring_reset() { latch_.fill(0); }

void ResourceMonitor::examine(const nlohmann::json& group, const std::array<std::string, kMonitoredMetrics>& names,
                              bool show_values, std::stop_token stop) {
  // Health of group 2 in percent. Without a score it counts as 100, which holds back new alerts,
  // since they need less than 90.
  const double h = 100 * ctx_.health->lookup(2).value_or(1.0);
  auto values = SafeRedis::Mget(ctx_.output->client(), resource_monitor::bound_keys(), SafeRedis::Custom_decrypt);
  // The bounds are found by fixed positions, so an answer of another size is dropped whole. This
  // return also skips the pause at the end.
  if (!values || values.value().size() != 18) {
    error("Resource monitor: skipped a message, reading the learned bounds failed: " +
          (values ? std::string("wrong number of values") : values.error().text));
    return;
  }
  const std::vector<std::string>& v = values.value();
  if (show_values) {
    std::string shown_values;
    Logger::append_operand(shown_values, v);
    print("Mget data: " + shown_values);
  }

  for (int k = 0; k < kMonitoredMetrics; ++k) {
    const resource_monitor::Metric& m = resource_monitor::kMetrics[k];
    // _UB is the third of each three keys: k = 1 reads position 5, which is monitoring_15_UB.
    const std::string& bound_text = v[static_cast<std::size_t>(2 + 3 * k)];
    // An absent bound ends this message's tests: the learner has not
    // given its limits yet.
    if (bound_text == "nil") return;
    if (names[k].empty()) {
      warn_once(std::string("Resource monitor: ") + m.channel + " has no id in ID_MAP; it is not watched");
      continue;
    }
    const auto channel = group.find(names[k]);
    if (channel == group.end() || !channel->is_object()) {
      warn_once(std::string("Resource monitor: engine output without ") + m.channel + "; it is skipped");
      continue;
    }
    const auto r = channel->find("R");
    if (r == channel->end() || !r->is_number() || !std::isfinite(r->get<double>())) {
      warn_once(std::string("Resource monitor: a reading of ") + m.channel + " is not a number; it is skipped");
      continue;
    }
    auto bound = Support::parse_f64(bound_text);
    if (!bound) {
      // The cause names no outside value, so the causes warned about stay
      // a fixed few.
      warn_once(std::string("Resource monitor: the learned bound of ") + m.channel + " is not a number; it is skipped");
      continue;
    }
    const double R = r->get<double>();
    const double B = bound.value();
    const std::int32_t thr = ctx_.thresholds.*(m.threshold);
    // Scaled for the texts only; the tests below compare the raw R and B. A load of 0.93 is shown
    // as 93, and a traffic reading of 20 as 20 * 100000 / 1048576, about 1.907.
    const std::string S = resource_monitor::FloatToString(resource_monitor::shown(m, R));
    const std::string Bs = resource_monitor::FloatToString(resource_monitor::shown(m, B));
    const std::string title_head = ctx_.host_name + " (" + ctx_.ip + ") ";

    // With threshold 0, bound 0.8, reading 0.93, latch 0 and health 85 the alert is raised. A
    // threshold other than 0 turns off both this test and the clearing one, and a bound of 0 never
    // raises.
    if (thr == 0 && R > B && B != 0 && latch_[k] == 0 && h < 90) {
      ctx_.sensors->startSensor(m.ai_name, m.ai_name, "down", 0, stop);
      // A stop here leaves the latch at 0 and sends no alert.
      if (stop.stop_requested()) return;
      // Read after startSensor, as figures taken earlier would predate that call.
      const AiFigures f = ctx_.sensors->ai_figures(m.ai_name);
      // Set before the alert is sent, and the result of sending is ignored, so a failed alert is
      // not repeated on the next message.
      latch_[k] = 1;
      const std::string text = S + m.over_before + Bs + m.over_after;
      // Only the console lines differ here: row 0 adds the figures, row 1 leaves off the closing
      // unit and row 2 spells out its wording. The alert gets text for every row.
      if (k == 0) {
        std::string figures;
        Logger::append_operand(figures, std::vector<double>{f.AI_Uptime, f.AI_Downtime, f.AI_LastUp, f.AI_LastDown});
        print(figures);
        print(text);
      } else if (k == 1) {
        print(S + m.over_before + Bs);
      } else if (k == 2) {
        print(S + " (Disk Utilization) is above AI defined limit of " + Bs + " % ");
      } else {
        print(text);
      }
      (void)ctx_.alerts->alertAbnormalPayload_Monitoring(title_head + m.over_title, text, m.tag, "High",
                                                         m.sensor_id, f.AI_LastUp, f.AI_Uptime, f.AI_Downtime,
                                                         f.AI_LastDown);
    }
    // Clearing needs health above 90 and raising needs it below 90, so one message cannot do both,
    // and at exactly 90 neither happens. A reading equal to the bound also changes nothing.
    if (thr == 0 && R < B && latch_[k] == 1 && h > 90) {
      ctx_.sensors->startSensor(m.ai_name, m.ai_name, "up", 0, stop);
      if (stop.stop_requested()) return;
      const AiFigures f = ctx_.sensors->ai_figures(m.ai_name);
      latch_[k] = 0;
      (void)ctx_.alerts->alertAbnormalPayload_Monitoring(title_head + m.stable_title, S + m.stable_text, m.tag,
                                                         "Info", m.sensor_id, f.AI_LastUp, f.AI_Uptime,
                                                         f.AI_Downtime, f.AI_LastDown);
    }
  }
  // The returns above, for failed reads, an absent bound or a stop, leave without this pause and
  // without the reset.
  if (!ctx_.sleeper->sleep_for(kMonitorPause, stop)) return;
  // Clears the latch of every metric, including one that was skipped or still reads at or above
  // its bound. h is the value taken at the start of the call, before the pause.
  if (h > 90) monitoring_reset();
}

void ResourceMonitor::settle_unreadable() {
  unreadable_->settle(ctx_.clock->steady_now(),
                      [this](const std::string& line) { ctx_.log->ilog(kAlertLogName, line); });
}

void ResourceMonitor::unreadable_line(const std::string& line) {
  if (unreadable_->admit(ctx_.clock->steady_now())) ctx_.log->ilog(kAlertLogName, line);
}

bool ResourceMonitor::within_bound(const std::string& text) {
  // Both message and message2 come through here first, so settling happens on each message,
  // readable or not.
  settle_unreadable();
  if (text.size() <= kMaxMessageBytes) return true;
  // Refused before parsing, as the other readers do: a parsed document
  // takes many times its text.
  unreadable_line("Error parsing message on Engine Output: a message of " + std::to_string(text.size()) +
                  " bytes is longer than " + std::to_string(kMaxMessageBytes));
  return false;
}

void ResourceMonitor::message(const std::string& text, std::stop_token stop) {
  if (!within_bound(text)) return;
  auto decoded = Support::read_json(text);
  // JSON of another shape becomes an error here, so it gets the bounded log line and not the
  // warning about a missing group.
  if (decoded && !decoded.value().is_object()) decoded = Support::Error{"not a JSON object"};
  if (!decoded) {
    unreadable_line("Error parsing message on Engine Output: " + decoded.error().text);
    return;
  }
  const auto group = decoded.value().find("2");
  if (group == decoded.value().end() || !group->is_object()) {
    warn_once("Resource monitor: engine output without group \"2\"; nothing is watched in it");
    return;
  }
  examine(*group, resource_monitor::channel_names(), false, stop);
}

void ResourceMonitor::message2(const std::string& text, std::stop_token stop) {
  // Network mode uses whatever decoded; a message that did not is empty.
  if (!within_bound(text)) {
    // The same pause as after a readable message, so a run of oversized ones is not taken any
    // faster.
    ctx_.sleeper->sleep_for(kNetworkMonitorPause, stop);
    return;
  }
  auto decoded = Support::read_json(text);
  // A text that does not decode becomes a JSON null: it is printed as "null", fails the object
  // test and leaves only the pause.
  nlohmann::json j = decoded ? std::move(decoded.value()) : nlohmann::json();
  // The replace handler substitutes invalid UTF-8, where the default one would throw.
  print("Engine Output: " + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (j.is_object()) {
    const auto group = j.find("2");
    if (group != j.end() && group->is_object() && !group->empty()) {
      std::array<std::string, kMonitoredMetrics> names;
      for (int k = 0; k < kMonitoredMetrics; ++k) {
        const auto id = channel_id_.find(resource_monitor::kMetrics[k].channel);
        // A channel without an id keeps an empty name, which examine warns about once and passes
        // over.
        if (id != channel_id_.end()) names[k] = id->second;
      }
      examine(*group, names, true, stop);
    }
  }
  // Comes on top of the pause examine makes when it runs to its end.
  ctx_.sleeper->sleep_for(kNetworkMonitorPause, stop);
}

void ResourceMonitor::load_id_map() {
  // Emptied first, so each early return below leaves no channel watched.
  channel_id_.clear();
  const OutsideValue text = read_outside_key(*ctx_.output, kIdMapKey, kMaxMessageBytes, KeyCoding::Plain, false);
  if (text.outcome == OutsideValue::Outcome::Bad) {
    warn_once("Resource monitor: ID_MAP cannot be used (" + Logger::outside_text(text.error) +
              "); no channel is watched");
    return;
  }
  // A missing key or a lost server is only printed on the console, without a warning.
  if (text.outcome != OutsideValue::Outcome::Value) {
    print(text.error);
    return;
  }
  auto decoded = Support::read_json(text.value);
  if (!decoded || !decoded.value().is_object()) {
    warn_once("Resource monitor: ID_MAP is not a JSON object; no channel is watched");
    return;
  }
  // nlohmann keeps object members in byte order of their names, so the
  // first device that lists a channel gives its id, the same on every run.
  std::string reversed;
  for (const auto& [device, channels] : decoded.value().items()) {
    if (!channels.is_object()) continue;
    for (const auto& [name, id] : channels.items()) {
      // Ids that are not integers are passed over. The others become decimal text, because examine
      // looks them up as member names.
      if (!id.is_number_integer()) continue;
      const std::string id_text = std::to_string(id.get<std::int64_t>());
      // The cut to 64 bytes is for the console line only; the comparison below uses the full name.
      reversed += Logger::outside_text(device.substr(0, 64)) + ":" + id_text + "=" +
                  Logger::outside_text(name.substr(0, 64)) + " ";
      for (const resource_monitor::Metric& m : resource_monitor::kMetrics) {
        // The first id stays: {"a":{"monitoring_14":5},"b":{"monitoring_14":9}} gives "5".
        if (name == m.channel && !channel_id_.count(name)) channel_id_[name] = id_text;
      }
    }
  }
  std::string shown_map;
  for (const auto& [name, id] : channel_id_) shown_map += name + ":" + id + " ";
  print("idMap: " + shown_map);
  if (ctx_.console) *ctx_.console << "reversed_idMap: " << reversed;
}

void ResourceMonitor::monitoring(std::stop_token stop) {
  receive_loop(
      ctx_.output->client(), kEngineOutputChannel, InboundCoding::Wrapper,
      [&](const std::string& text) { message(text, stop); }, *ctx_.sleeper, [&](const std::string& line) { error(line); },
      stop);
  unreadable_->finish([this](const std::string& line) { ctx_.log->ilog(kAlertLogName, line); });
}

void ResourceMonitor::monitoring2(std::stop_token stop) {
  // Must come before the loop, because message2 takes its ids from channel_id_ and the loop does
  // not reload them.
  load_id_map();
  receive_loop(
      ctx_.output->client(), kEngineOutputChannel, InboundCoding::Wrapper,
      [&](const std::string& text) { message2(text, stop); }, *ctx_.sleeper,
      [&](const std::string& line) { error(line); }, stop);
  unreadable_->finish([this](const std::string& line) { ctx_.log->ilog(kAlertLogName, line); });
}

}  // namespace Dispatra
