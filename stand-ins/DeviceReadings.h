#pragma once
// The device's own readings, as the security edition's learning engine
// takes them in its built-in channel table: security_0 .. security_13 (the
// security counters; this stand-in has none and reads 0) and
// monitoring_14 .. monitoring_19, the device's resources on the scale the
// output program's resource monitor compares with its bounds:
//   14 CPU usage, 15 memory usage, 16 disk utilisation (fractions 0..1),
//   17 traffic download, 18 traffic upload (MB/s, loopback left out),
//   19 disk space used on "/" (fraction 0..1).
// Rates are taken between two calls of take(); the first call reads them 0.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace StandIn {

// Totals of /proc/stat's first line: busy and all jiffies.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
std::optional<CpuTimes> parse_cpu_times(std::string_view proc_stat);
// 1 - MemAvailable / MemTotal of /proc/meminfo.
std::optional<double> parse_memory_used(std::string_view meminfo);
// The largest "time spent doing I/O" (ms) of the whole disks of
// /proc/diskstats (sd*, vd*, xvd*, hd*, nvme*n*, mmcblk* without a
// partition suffix).
std::optional<std::uint64_t> parse_disk_busy_ms(std::string_view diskstats);
// Received and sent bytes of every interface of /proc/net/dev but "lo".
struct NetBytes {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};
std::optional<NetBytes> parse_net_bytes(std::string_view net_dev);

class DeviceReadings {
 public:
  // The value of the built-in channel `name` at the last take(); nullopt for
  // a name that is not one of the table's.
  std::optional<double> value(const std::string& name) const;
  // Reads the device once (a source that cannot be read keeps its last
  // value).
  void take(std::chrono::steady_clock::time_point now);

 private:
  std::optional<CpuTimes> cpu_;
  std::optional<std::uint64_t> disk_ms_;
  std::optional<NetBytes> net_;
  std::optional<std::chrono::steady_clock::time_point> at_;
  double values_[6] = {0, 0, 0, 0, 0, 0};  // monitoring_14 .. monitoring_19
};

}  // namespace StandIn
