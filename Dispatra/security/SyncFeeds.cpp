/*
 * Runs two periodic feeds that measure the machine, check the figures against thresholds and send
 * them as one message per cycle. A cycle goes through measure, read_overrides, evaluate and
 * message in that order, then hands the text to handle_output. The order matters: the overrides
 * are written into the shared Thresholds record that evaluate reads right after. Each feed object
 * keeps the instant of its previous sample and its warning flags without a lock, so one loop at a
 * time may drive it. The output, route, sensors and thresholds pointers of the context are used
 * unchecked and must be set before the first cycle.
 */
#include "SyncFeeds.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <ostream>

#include "DecimalText.h"
#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "MetricRecords.h"
#include "Support_Core/NumberText.h"

namespace Dispatra {

namespace sync_feeds {
namespace {

void print(std::ostream* console, const std::string& line) {
  if (console != nullptr) *console << line << "\n" << std::flush;
}

// A figure that had no denominator is sent as 0; the first time says why.
double checked(const Figure& f, bool& warned, const char* what) {
  // The flag belongs to the caller and is never reset, so each flag allows one warning in the life
  // of its feed. The traffic feed passes the same flag for upload and download, which therefore
  // share a single warning.
  if (f.undefined && !warned) {
    warned = true;
    Logger::WarningLogger.Print(std::string(what) + " has no defined value (no time passed or a total of 0): sent as 0");
  }
  return f.value;
}

// This device's part of every record of a cycle.
MetricSource metric_source(const FeedContext& ctx, const std::string& edge_datetime, std::int64_t days) {
  // The time and the days are passed in rather than read here, so every record of a message
  // carries the same values, those taken at the start of the measurement.
  return MetricSource{.device_id = ctx.device_id,
                      .edge_datetime = edge_datetime,
                      .host_device_id = ctx.host_name,
                      .gateway_id = ctx.gateway_mac,
                      .latitude = ctx.latitude,
                      .longitude = ctx.longitude,
                      .machine_usage_time = days,
                      .location_name = ctx.location_name,
                      .device_os = "linux"};
}

double steady_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace
}  // namespace sync_feeds

Thresholds thresholds_from(const Configuration::MonitoringAlertThreshold& c) {
  Thresholds t;
  t.CPU_Threshold = c.Cpu_percentage;
  t.MEM_Threshold = c.Memory_percentage;
  t.Disk_Util_Threshold = c.DiskUtilization_percentage;
  t.DiskSpace_Threshold = c.DiskUsage_percentage;
  t.TrafficDownload_Threshold = c.NetworkTrafficDownload_MB_per_sec;
  t.TrafficUpload_Threshold = c.NetworkTrafficUpload_MB_per_sec;
  return t;
}

// Changes `threshold` in place and remembers no earlier value. Once an override has been taken
// over, removing the key does not bring back the configured threshold; the last value stays in
// force.
void override_threshold(const OutputClient& output, const char* key, double& threshold, KeyWarnings& warnings) {
  const OutsideValue read = read_outside_key(output, key, kMaxOverrideBytes, KeyCoding::Plain, true);
  switch (read.outcome) {
    case OutsideValue::Outcome::Missing:
      return;
    case OutsideValue::Outcome::Lost:
      output.stop("Failed to check the threshold key " + std::string(key) + ": " + read.error);
      return;
    case OutsideValue::Outcome::Bad:
      warn_bad_key(warnings, key, read.error, "the threshold stays " + two_decimals(threshold));
      return;
    case OutsideValue::Outcome::Value:
      break;
  }
  const std::string& value = read.value;
  // "85" gives 85.0, while "85.5" is refused with a warning. Unlike the warnings for a bad key,
  // this one is not held back by `warnings` and comes at every read.
  auto whole = Support::parse_i64(value);
  if (!whole) {
    const std::string shown = value.substr(0, kMaxShownOverride);
    Logger::WarningLogger.Print(std::string(key) + " holds \"" + Logger::outside_text(shown) +
                                (value.size() > shown.size() ? "...\"" : "\"") +
                                ", not a whole number: the threshold stays " + two_decimals(threshold));
    return;
  }
  // A threshold of 0 would switch the sensor's check off, so 0 and negative numbers are ignored
  // and an override cannot do that.
  if (whole.value() > 0) threshold = static_cast<double>(whole.value());
}

// ---------------------------------------------------------------- metric feed

MetricFeed::MetricFeed(FeedContext context, SystemProbes& probes) : ctx_(std::move(context)), probes_(probes) {}

// Call this once per cycle: it moves the previous counts and the previous instant forward, so an
// extra call would shorten the span that the next differences cover.
MetricFigures MetricFeed::measure() {
  MetricFigures f;
  f.days = probes_.uptime();
  f.edge_datetime = getEdgeDateTime(ctx_.clock->now());

  const std::vector<double> raw = probes_.getCPURaw("cpu");
  double busy = 0, idle = 0;
  // With fewer than six values both sums stay 0, and the percentage is still asked for with them.
  if (raw.size() >= 6) {
    busy = raw[0] + raw[1] + raw[2];
    idle = raw[3] + raw[4];
  }
  f.cpu = 100 * probes_.getCPUPercentage(busy, idle);
  // A share that is not finite becomes 0, since JSON has no way to write NaN or an infinity as a
  // number.
  if (!std::isfinite(f.cpu)) f.cpu = 0;

  f.memory = sync_feeds::checked(memory_load(probes_.memInfo()), warned_memory_, "The memory load");

  const std::vector<std::string> names = probes_.getDiskNames();
  double reads = 0, writes = 0;
  std::map<std::string, double> busy_ms;
  for (const std::string& name : names) {
    // Linux counts the operations of a partition in its disk as well, so adding up both would
    // double them.
    if (!whole_disk(name, names)) continue;
    const std::vector<double> v = probes_.getDiskValues(name);
    // The size checks guard the indexes below. A disk with too short a list adds nothing to the
    // sums, and one without the tenth value is left out of the busy times.
    if (v.size() > 5) {
      reads += v[0];
      writes += v[4];
    }
    if (v.size() > 9) busy_ms[name] = v[9];
  }
  const std::vector<double> ops = probes_.getDiskOperations({reads, writes});
  f.reads = ops.size() > 0 ? ops[0] : 0;
  f.writes = ops.size() > 1 ? ops[1] : 0;

  // Over the time really passed since the previous cycle, each disk
  // against its own previous count; the first cycle has no previous busy
  // time and reports 0, like every other difference.
  const auto now = ctx_.clock->steady_now();
  // This is called in the first cycle too, although its result cannot be used yet, because the
  // probes keep these counts for the next difference.
  const std::optional<double> busy_increase = probes_.getDiskBusyIncrease(busy_ms);
  if (busy_increase && disk_prev_at_) {
    f.disk_utilisation =
        sync_feeds::checked(disk_utilisation(*busy_increase, sync_feeds::steady_ms(now - *disk_prev_at_)),
                            warned_utilisation_, "The disk utilisation");
  }
  // Set only after the division above has used the old instant; set earlier, the elapsed time
  // would be 0. It moves on even when no increase was available, so the next cycle measures from
  // here.
  disk_prev_at_ = now;

  f.disk_space = probes_.diskSpaceUsage();
  return f;
}

void MetricFeed::read_overrides() {
  Thresholds& t = *ctx_.thresholds;
  override_threshold(*ctx_.output, "Sensors-CPU", t.CPU_Threshold, key_warnings_);
  override_threshold(*ctx_.output, "Sensors-RAM", t.MEM_Threshold, key_warnings_);
  override_threshold(*ctx_.output, "Sensors-DiskUtil", t.Disk_Util_Threshold, key_warnings_);
  override_threshold(*ctx_.output, "Sensors-DiskUsage", t.DiskSpace_Threshold, key_warnings_);
}

void MetricFeed::evaluate(const MetricFigures& f, std::stop_token stop) {
  const Thresholds& t = *ctx_.thresholds;
  SensorStates& s = *ctx_.sensors;
  // The sensors judge the two-decimal text, while the message carries the unrounded figure. Each
  // call pauses before it evaluates, and passing `stop` along lets a stop end the remaining calls
  // during their pauses.
  s.startSensor(ctx_.device_id, "DiskLoad", two_decimals(f.disk_utilisation), t.Disk_Util_Threshold, stop);
  s.startSensor(ctx_.device_id, "MemoryLoad", two_decimals(f.memory), t.MEM_Threshold, stop);
  s.startSensor(ctx_.device_id, "CPULoad", two_decimals(f.cpu), t.CPU_Threshold, stop);
  // The disk space is already text. If it is not a number, the sensor does its scan bookkeeping
  // and skips the check.
  s.startSensor(ctx_.device_id, "DiskSpaceUsage", f.disk_space, t.DiskSpace_Threshold, stop);
}


Support::Result<std::string> MetricFeed::message(const MetricFigures& f) const {
  const MetricSource source = sync_feeds::metric_source(ctx_, f.edge_datetime, f.days);
  // Each record starts from the same source, and the value is then set on records.back(), so every
  // assignment has to follow its own push_back directly.
  auto record = [&](const char* id, const char* name) { return metric_record(source, id, name); };
  std::vector<quorVexMsg> records;
  records.push_back(record("xCPU", "CPU"));
  records.back().normalized_value = f.cpu;
  records.push_back(record("xRAM", "RAM"));
  records.back().normalized_value = f.memory;
  records.push_back(record("xDisk_Read_Write", "Disk_Read_Write"));
  // The two bounds are no range here: the upper one carries the reads and the lower one the
  // writes, so the upper may well be the smaller.
  records.back().upper_bound = f.reads;
  records.back().lower_bound = f.writes;
  records.push_back(record("xDisk_Utilization", "Disk_Utilization"));
  records.back().normalized_value = f.disk_utilisation;
  // Testing the function before calling it makes an unset switch count as false; calling an empty
  // std::function would throw.
  return encode_metric_message(ctx_.device_id, ctx_.network && ctx_.network(), records);
}

std::string MetricFeed::quorVexPayload_batch0(std::stop_token stop) {
  const MetricFigures f = measure();
  read_overrides();
  // The evaluations take many seconds, so the message sent afterwards holds figures and a time
  // from before them. There is no test of `stop` after this call, so a cycle that was stopped here
  // still sends its message.
  evaluate(f, stop);
  auto text = message(f);
  if (!text) {
    ctx_.output->stop("Failed to encode the metric message: " + text.error().text);
    return "";
  }
  ctx_.route->handle_output(text.value(), kSecuritySyncChannel, kSecurityStorageFile, 0);
  return text.value();
}

void MetricFeed::Routine_Security_Sync(double period_ms, std::stop_token stop) {
  // Beyond this no pause is meant (and none fits the clock's range).
  constexpr double kMaxPeriodMs = 1e12;
  // The finite test has to come first, because clamp lets NaN through and converting NaN to an
  // integer is undefined. A period of 1500.7 becomes 1500 ms, and -5 becomes 0.
  const auto period = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::clamp(std::isfinite(period_ms) ? period_ms : 0.0, 0.0, kMaxPeriodMs)));
  while (!stop.stop_requested()) {
    const auto start = ctx_.clock->steady_now();
    // The returned text is ignored, so an encoding failure does not end this loop by itself; that
    // is left to the stop function.
    quorVexPayload_batch0(stop);
    const auto spent = ctx_.clock->steady_now() - start;
    // With a period of 30 s a cycle of 20 s leaves a pause of 10 s; with a period of 5 s the next
    // cycle starts at once. A pause that reports false ends the task.
    if (spent < period && !ctx_.sleeper->sleep_for(period - spent, stop)) return;
  }
}

// --------------------------------------------------------------- traffic feed

TrafficFeed::TrafficFeed(FeedContext context, const SystemProbes& system, NetworkProbes& network)
    : ctx_(std::move(context)), system_(system), probes_(network) {}

TrafficFigures TrafficFeed::measure() {
  TrafficFigures f;
  f.days = system_.uptime();
  f.edge_datetime = getEdgeDateTime(ctx_.clock->now());
  const auto totals = probes_.NetTraffic();
  const auto per_interface = probes_.NetTrafficSeperated();
  // Read after both sets of counters, so the span between two samples runs from one end of the
  // counter reads to the next.
  const auto now = ctx_.clock->steady_now();
  // The first call has no earlier instant to divide by, so both rates stay 0 and only the instant
  // is stored.
  if (prev_sample_) {
    const double seconds = std::chrono::duration<double>(now - *prev_sample_).count();
    f.upload =
        sync_feeds::checked(mib_per_second(static_cast<double>(totals[1]), seconds), warned_rate_, "The traffic rate");
    f.download =
        sync_feeds::checked(mib_per_second(static_cast<double>(totals[0]), seconds), warned_rate_, "The traffic rate");
  }
  prev_sample_ = now;
  for (const auto& [name, bytes] : per_interface) {
    // These are amounts, not rates: 3145728 bytes give 3, however long the sample took.
    const double received = static_cast<double>(bytes[0]) / 1024 / 1024;
    const double sent = static_cast<double>(bytes[1]) / 1024 / 1024;
    // Traffic in one direction is enough to list an interface; one that was idle both ways gets no
    // record.
    if (sent > 0 || received > 0) f.interfaces.push_back({name, sent, received});
  }
  return f;
}

void TrafficFeed::read_overrides() {
  Thresholds& t = *ctx_.thresholds;
  override_threshold(*ctx_.output, "Sensors-NetworkUpload", t.TrafficUpload_Threshold, key_warnings_);
  override_threshold(*ctx_.output, "Sensors-NetworkDownload", t.TrafficDownload_Threshold, key_warnings_);
}

void TrafficFeed::evaluate(const TrafficFigures& f, std::stop_token stop) {
  const Thresholds& t = *ctx_.thresholds;
  SensorStates& s = *ctx_.sensors;
  // As in the metric feed, the rates are judged as two-decimal text, and a pause precedes each of
  // the two evaluations.
  s.startSensor(ctx_.device_id, "TrafficUpload", two_decimals(f.upload), t.TrafficUpload_Threshold, stop);
  s.startSensor(ctx_.device_id, "TrafficDownload", two_decimals(f.download), t.TrafficDownload_Threshold, stop);
}


Support::Result<std::string> TrafficFeed::message(const TrafficFigures& f) const {
  const MetricSource source = sync_feeds::metric_source(ctx_, f.edge_datetime, f.days);
  std::vector<quorVexMsg> records;
  records.push_back(metric_record(source, "xNetwork", "Network"));
  // Sent traffic goes to the upper bound and received traffic to the lower, here and in the
  // interface records. This record holds rates, whereas those below hold amounts for the whole
  // sample.
  records.back().upper_bound = f.upload;
  records.back().lower_bound = f.download;
  for (const auto& i : f.interfaces) {
    records.push_back(metric_record(source, "xInterface", i.name));
    records.back().upper_bound = i.sent;
    records.back().lower_bound = i.received;
    records.back().temp_1 = interface_share(i.sent);
    records.back().temp_2 = interface_share(i.received);
  }
  return encode_metric_message(ctx_.device_id, ctx_.network && ctx_.network(), records);
}

std::string TrafficFeed::cycle(std::stop_token stop) {
  // Printed before the overrides are read, so the line shows the threshold as the previous cycle
  // left it.
  sync_feeds::print(ctx_.console,
                    std::string(27, '*') + " " + two_decimals(ctx_.thresholds->TrafficDownload_Threshold));
  TrafficFigures f = measure();
  read_overrides();
  evaluate(f, stop);
  sync_feeds::print(ctx_.console, "Interfaces..................");
  for (const auto& i : f.interfaces) {
    // The console shows received before sent, the reverse of the order in which the record fields
    // are filled.
    sync_feeds::print(ctx_.console, i.name + " " + two_decimals(i.received) + " " + two_decimals(i.sent));
  }
  auto text = message(f);
  if (!text) {
    ctx_.output->stop("Failed to encode the traffic message: " + text.error().text);
    return "";
  }
  ctx_.route->handle_output(text.value(), kSecuritySyncChannel, kSecurityStorageFile, 0);
  return text.value();
}

void TrafficFeed::quorVexPayload_traffic(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const auto start = ctx_.clock->steady_now();
    cycle(stop);
    const auto spent = ctx_.clock->steady_now() - start;
    // When the sensor table really sleeps, the two evaluations alone outlast the period and no
    // pause follows. It matters when those pauses are cut short: a cycle of 1 s leaves 2 s to
    // wait.
    if (spent < kTrafficPeriod && !ctx_.sleeper->sleep_for(kTrafficPeriod - spent, stop)) return;
  }
}

}  // namespace Dispatra
