/*
 * Turns Linux /proc text and the file system figures of "/" into six resource readings. The parse
 * functions work on text alone and return nullopt when they find nothing usable; take() feeds
 * them, compares the new counters with those kept from an earlier call and stores the results in
 * values_. value() only looks up what the last take() left there. CPU, disk and network figures
 * are differences, so they stay 0 until a second take() has something to compare with.
 */
#include "DeviceReadings.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "Support_Core/NumberText.h"

namespace StandIn {
namespace {

// The files read here are a few kilobytes; more is not one of them.
constexpr std::size_t kMaxProcBytes = 1u << 20;
// Binary megabytes, 1048576 bytes each.
constexpr double kBytesPerMB = 1024.0 * 1024.0;

std::optional<std::string> read_proc(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text;
  char buf[4096];
  // A short last block makes read() fail but still leaves its bytes, so gcount() decides: 5000
  // bytes arrive as 4096 and then 904, and the next round gets 0 and ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxProcBytes) return std::nullopt;
  }
  return text;
}

// The words are views into the line, so they are valid only as long as the text behind it. Runs of
// blanks give no empty words.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Also delivers a last line without a newline; empty text gives no call. The callback cannot stop
// the loop, so a caller that wants only one line has to ignore the rest itself.
template <typename F>
void each_line(std::string_view text, F f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Goes through the signed parse, so a counter above INT64_MAX gives nullopt, as a negative one
// does.
std::optional<std::uint64_t> u64(std::string_view w) {
  auto v = Support::parse_i64(w);
  if (!v || v.value() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v.value());
}

// sda counts and sda1 does not. The search for 'p' can cover the full name because neither "nvme"
// nor "mmcblk" contains one. Names with other prefixes are left out.
bool whole_disk(std::string_view name) {
  auto starts = [&](std::string_view p) { return name.substr(0, p.size()) == p; };
  const bool digit_end = !name.empty() && name.back() >= '0' && name.back() <= '9';
  // nvme0n1 and mmcblk0 are disks, nvme0n1p1 and mmcblk0p1 partitions.
  if (starts("nvme") || starts("mmcblk")) return name.find('p') == std::string_view::npos;
  if (starts("sd") || starts("vd") || starts("hd") || starts("xvd")) return !digit_end;
  return false;
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

}  // namespace

std::optional<CpuTimes> parse_cpu_times(std::string_view proc_stat) {
  std::optional<CpuTimes> out;
  each_line(proc_stat, [&](std::string_view line) {
    if (out) return;
    auto w = words(line);
    // The exact match skips the per-core lines such as cpu0.
    if (w.size() < 5 || w[0] != "cpu") return;
    CpuTimes t;
    // Stops at the eighth column because the guest times after it are already included in user and
    // nice. For "cpu 10 0 5 80 5" the total is 100 and busy is 15.
    for (std::size_t i = 1; i < w.size() && i <= 8; ++i) {
      auto v = u64(w[i]);
      if (!v) return;
      t.total += *v;
      if (i != 4 && i != 5) t.busy += *v;  // idle and iowait are not busy
    }
    out = t;
  });
  return out;
}

std::optional<double> parse_memory_used(std::string_view meminfo) {
  std::optional<std::uint64_t> total, available;
  each_line(meminfo, [&](std::string_view line) {
    auto w = words(line);
    if (w.size() < 2) return;
    if (w[0] == "MemTotal:") total = u64(w[1]);
    if (w[0] == "MemAvailable:") available = u64(w[1]);
  });
  // Both lines must be present and readable, and a zero total would divide by zero.
  if (!total || !available || *total == 0) return std::nullopt;
  return clamp01(1.0 - static_cast<double>(*available) / static_cast<double>(*total));
}

std::optional<std::uint64_t> parse_disk_busy_ms(std::string_view diskstats) {
  std::optional<std::uint64_t> most;
  each_line(diskstats, [&](std::string_view line) {
    auto w = words(line);
    // Word 2 is the device name and word 12 the I/O time, hence at least 13 words.
    if (w.size() < 13 || !whole_disk(w[2])) return;
    auto ms = u64(w[12]);
    // Takes the busiest disk, not the sum, so that the later fraction describes a single device.
    if (ms) most = std::max(most.value_or(0), *ms);
  });
  return most;
}

std::optional<NetBytes> parse_net_bytes(std::string_view net_dev) {
  std::optional<NetBytes> out;
  each_line(net_dev, [&](std::string_view line) {
    // Split at the colon first, since a count may follow it without a blank. The heading lines
    // have no colon and drop out here.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    auto name = words(line.substr(0, colon));
    auto w = words(line.substr(colon + 1));
    if (name.size() != 1 || name[0] == "lo" || w.size() < 9) return;
    auto rx = u64(w[0]), tx = u64(w[8]);
    if (!rx || !tx) return;
    // Created at the first usable interface, so nullopt means none was found, while zeros mean no
    // traffic.
    if (!out) out = NetBytes{};
    out->received += *rx;
    out->sent += *tx;
  });
  return out;
}

std::optional<double> DeviceReadings::value(const std::string& name) const {
  auto index = [&](std::string_view prefix) -> std::optional<std::int64_t> {
    if (name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    auto i = Support::parse_i64(std::string_view(name).substr(prefix.size()));
    if (!i) return std::nullopt;
    return i.value();
  };
  if (auto i = index("security_"); i && *i >= 0 && *i <= 13) return 0.0;
  // The channel numbers start at 14, so monitoring_16 reads values_[2]; the range check keeps the
  // index within 0 to 5.
  if (auto i = index("monitoring_"); i && *i >= 14 && *i <= 19) return values_[*i - 14];
  return std::nullopt;
}

void DeviceReadings::take(std::chrono::steady_clock::time_point now) {
  const double seconds = at_ ? std::chrono::duration<double>(now - *at_).count() : 0.0;
  if (auto text = read_proc("/proc/stat")) {
    if (auto c = parse_cpu_times(*text)) {
      // The counters are unsigned, so a drop would wrap to a huge difference; requiring a larger
      // total also rules out division by zero.
      if (cpu_ && c->total > cpu_->total && c->busy >= cpu_->busy)
        values_[0] = clamp01(static_cast<double>(c->busy - cpu_->busy) / static_cast<double>(c->total - cpu_->total));
      cpu_ = c;
    }
  }
  if (auto text = read_proc("/proc/meminfo")) {
    if (auto m = parse_memory_used(*text)) values_[1] = *m;
  }
  if (auto text = read_proc("/proc/diskstats")) {
    if (auto d = parse_disk_busy_ms(*text)) {
      // 500 ms of I/O over 2 seconds gives 500 / 2000 = 0.25.
      if (disk_ms_ && seconds > 0 && *d >= *disk_ms_)
        values_[2] = clamp01(static_cast<double>(*d - *disk_ms_) / (seconds * 1000.0));
      // Stored even when no rate was computed, so after a counter reset the next call compares
      // with the new count.
      disk_ms_ = d;
    }
  }
  if (auto text = read_proc("/proc/net/dev")) {
    if (auto n = parse_net_bytes(*text)) {
      // If either sum has dropped, for instance because an interface vanished, both rates keep
      // their last values.
      if (net_ && seconds > 0 && n->received >= net_->received && n->sent >= net_->sent) {
        values_[3] = static_cast<double>(n->received - net_->received) / kBytesPerMB / seconds;
        values_[4] = static_cast<double>(n->sent - net_->sent) / kBytesPerMB / seconds;
      }
      net_ = n;
    }
  }
  struct statvfs fs {};
  if (::statvfs("/", &fs) == 0 && fs.f_blocks > 0) {
    // f_bavail leaves out the blocks reserved for root, so these count as used.
    values_[5] = clamp01(1.0 - static_cast<double>(fs.f_bavail) / static_cast<double>(fs.f_blocks));
  }
  at_ = now;
}

}  // namespace StandIn
