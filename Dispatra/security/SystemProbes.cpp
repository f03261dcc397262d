/*
 * Reads the kernel's text files line by line, cuts each line with the helpers of TextFields and
 * keeps the names and numbers it finds. getCPUPercentage, getDiskOperations and
 * getDiskBusyIncrease read none of these files: the caller passes in counters, and each method
 * compares them with its own stored sample, then replaces it. Two independent readers sharing one
 * instance would therefore shorten each other's intervals.
 */
#include "SystemProbes.h"

#include <cmath>
#include <cstdio>

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "Support_Core/NumberText.h"
#include "TextFields.h"

namespace Dispatra {

namespace system_probes {
namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace
}  // namespace system_probes

SystemProbes::SystemProbes(HostSources sources) : sources_(std::move(sources)) {}

std::string SystemProbes::hardwareInfo() const {
  std::string model;
  sources_.proc.read_lines("cpuinfo", [&](std::string_view line) {
    // Tested on the raw line, since collapsing would join the two blanks that the second pattern
    // needs.
    if (!system_probes::contains(line, "Model") && !system_probes::contains(line, "machine  ")) return;
    const std::string collapsed = collapse_whitespace(line);
    const auto pieces = split(collapsed, ':');
    // Copied because the pieces point into collapsed, which ends with this callback. A second
    // colon cuts the value: "Model : A:B" gives " A".
    if (pieces.size() >= 2) model = std::string(pieces[1]);
  });
  return model;
}

std::map<std::string, double> SystemProbes::memInfo() const {
  std::map<std::string, double> out;
  std::string name;
  double value = 0;
  sources_.proc.read_lines("meminfo", [&](std::string_view line) {
    std::string text;
    for (char c : line) {
      if (c != ' ' && c != '\t') text.push_back(c);
    }
    // "MemFree:  512 kB" is "MemFree:512kB" by now. The first piece does not parse and becomes the
    // name; the second loses its unit, parses to 512 and overwrites the entry under that name.
    for (std::string_view raw : split(text, ':')) {
      std::string piece(raw);
      for (std::size_t at; (at = piece.find("kB")) != std::string::npos;) piece.erase(at, 2);
      if (piece.empty()) continue;
      if (auto v = Support::parse_f64(piece)) {
        value = v.value();
      } else {
        name = piece;
      }
      out[name] = value;
    }
  });
  return out;
}

// The id is matched as a substring, so "cpu" also collects the lines of "cpu0" and "cpu1", and
// "cpu1" those of "cpu10". All numbers land in one flat list with no mark between lines.
std::vector<double> SystemProbes::getCPURaw(const std::string& id) const {
  std::vector<double> out;
  sources_.proc.read_lines("stat", [&](std::string_view line) {
    if (!system_probes::contains(line, id)) return;
    for (std::string_view field : split(line, ' ')) {
      if (field.empty() || system_probes::contains(field, id)) continue;
      if (auto v = Support::parse_f64(field)) out.push_back(v.value());
    }
  });
  return out;
}

double SystemProbes::getCPUPercentage(double busy, double idle) {
  const std::int64_t now = Support::unix_seconds(sources_.clock->now());
  if (prev_cpu_time == 0) {
    prev_time_doing_things = busy;
    prev_time_doing_nothing = idle;
    prev_cpu_time = now;
    return 0;
  }
  // From busy 100, idle 300 to busy 150, idle 450 the total is 200 and the result 0.25: a
  // fraction, not a number out of 100.
  const double busy_increase = busy - prev_time_doing_things;
  const double total = (idle - prev_time_doing_nothing) + busy_increase;
  prev_time_doing_things = busy;
  prev_time_doing_nothing = idle;
  prev_cpu_time = now;
  if (total == 0) return 0;
  return busy_increase / total;
}

std::vector<std::string> SystemProbes::getDiskNames() const {
  std::vector<std::string> out;
  sources_.proc.read_lines("diskstats", [&](std::string_view line) {
    const auto f = fields(line);
    if (f.size() >= 3) out.emplace_back(f[2]);
  });
  return out;
}

std::vector<double> SystemProbes::getDiskValues(const std::string& name) const {
  std::vector<double> out;
  // Makes the first usable line win. It also tells a device line without counters, which gives an
  // empty list, from no match, which gives {0}.
  bool found = false;
  sources_.proc.read_lines("diskstats", [&](std::string_view line) {
    if (found) return;
    const auto f = fields(line);
    if (f.size() < 3 || f[2] != name) return;
    auto values = stringSliceToFloat64Slice({f.begin() + 3, f.end()});
    if (!values) {
      Logger::WarningLogger.Print("Skipped a line of " + sources_.proc.path("diskstats") +
                                  " whose counters are not all numbers (" + values.error().text +
                                  "): " + quoted_line(line));
      return;
    }
    out = std::move(values.value());
    found = true;
  });
  if (!found) return {0};
  return out;
}

std::vector<double> SystemProbes::getDiskOperations(const std::vector<double>& counters) {
  const std::int64_t now = Support::unix_nanoseconds(sources_.clock->now());
  std::vector<double> out(counters.size(), 0.0);
  if (disk_previous_dtimestamp != 0) {
    // Counters are paired by position alone, so successive calls must pass the same device's
    // counters in the same order. Going from {10, 20} to {15, 12, 7} gives {5, 0, 0}.
    for (std::size_t i = 0; i < counters.size() && i < disk_previous_dvalue.size(); ++i) {
      const double d = counters[i] - disk_previous_dvalue[i];
      // A fallen counter starts a new base: its difference is no activity.
      if (std::isfinite(d) && d > 0) out[i] = d;
    }
  }
  disk_previous_dvalue = counters;
  disk_previous_dtimestamp = now;
  return out;
}

std::optional<double> SystemProbes::getDiskBusyIncrease(const std::map<std::string, double>& busy_ms) {
  std::optional<double> out;
  if (disk_previous_busy_) {
    double sum = 0;
    for (const auto& [name, counter] : busy_ms) {
      const auto prev = disk_previous_busy_->find(name);
      if (prev == disk_previous_busy_->end()) continue;
      const double d = counter - prev->second;
      if (std::isfinite(d) && d > 0) sum += d;
    }
    out = sum;
  }
  // The whole map is replaced, so a disk absent now counts as new when it returns. Going from {sda
  // 100, sdb 500} to {sda 130, sdc 900} gives 30.
  disk_previous_busy_ = busy_ms;
  return out;
}

std::string SystemProbes::diskSpaceUsage() const {
  auto usage = sources_.fs->working_directory();
  if (!usage) {
    Logger::WarningLogger.Print("No disk space usage: " + Logger::outside_text(usage.error().text));
    return "";
  }
  const FsUsage& u = usage.value();
  if (u.blocks == 0 || u.block_size == 0) {
    Logger::WarningLogger.Print("No disk space usage: the working directory's file system reports no blocks");
    return "";
  }
  const double size = static_cast<double>(u.block_size);
  const double used = (static_cast<double>(u.blocks) - static_cast<double>(u.free_blocks)) * size;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", used / (static_cast<double>(u.blocks) * size) * 100);
  return text;
}

std::int64_t SystemProbes::uptime() const {
  std::string last;
  sources_.proc.read_lines("uptime", [&](std::string_view line) { last = line; });
  const auto f = split(last, ' ');
  auto seconds = Support::parse_f64(f.empty() ? std::string_view() : f[0]);
  // Beyond this a count of days no longer fits; no clock runs that long.
  constexpr double kMaxSeconds = 1e15;
  // Checked before the cast below, because converting a double that the integer type cannot hold
  // is undefined.
  if (!seconds || seconds.value() < 0 || seconds.value() > kMaxSeconds) return 0;
  return static_cast<std::int64_t>(std::floor(seconds.value() / 86400));
}

}  // namespace Dispatra
