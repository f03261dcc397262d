/*
 * Fills metric records from a MetricSource, wraps them in the feed's envelope, and turns raw
 * counters into figures. The formulas that divide by a measured amount reject a denominator they
 * cannot use and pass the quotient through defined(), so a caller gets a finite value plus a flag.
 * No state is kept between calls.
 */
#include "MetricRecords.h"

#include <algorithm>
#include <cmath>

#include "SecurityEnvelope.h"

namespace Dispatra {

namespace metric_records {
namespace {

// NaN and both infinities become a flagged 0, so such a quotient cannot reach a record as a
// number.
Figure defined(double v) {
  if (!std::isfinite(v)) return {0, true};
  return {v, false};
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

double field(const std::map<std::string, double>& mem, const char* name) {
  auto it = mem.find(name);
  return it == mem.end() ? 0 : it->second;
}

}  // namespace
}  // namespace metric_records

quorVexMsg metric_record(const MetricSource& source, std::string sensor_id, std::string sensor_name) {
  quorVexMsg r;
  r.device_id = source.device_id;
  r.edge_datetime = source.edge_datetime;
  r.host_device_id = source.host_device_id;
  r.gateway_id = source.gateway_id;
  r.use_case_id = "security";
  r.sensor_id = std::move(sensor_id);
  r.sensor_name = std::move(sensor_name);
  r.latitude = source.latitude;
  r.longitude = source.longitude;
  r.machine_usage_time = source.machine_usage_time;
  r.location_name = source.location_name;
  r.device_os = source.device_os;
  r.group_id = 1;
  r.group_name = "Monitoring";
  r.rank = 1;
  return r;
}

Support::Result<std::string> encode_metric_message(const std::string& device_id, bool network,
                                                   const std::vector<quorVexMsg>& records) {
  SecurityEnvelope e;
  if (network) e.deviceId = device_id;
  e.device_id = device_id;
  e.channel_definition_id = SYNC_CHANNEL_DEFINITION_ID;
  e.empty_texts = false;
  return encode_envelope(e, records);
}

Figure memory_load(const std::map<std::string, double>& mem) {
  const double total = metric_records::field(mem, "MemTotal");
  // A map without MemTotal also ends here, because field() reads a missing key as 0.
  if (total == 0) return {0, true};
  // With 8000 total, 2000 free, 500 buffers, 500 reclaimable and 1000 cached, 4000 is used and the
  // load is 50.
  const double used = total - metric_records::field(mem, "MemFree") - metric_records::field(mem, "Buffers") -
                      metric_records::field(mem, "SReclaimable") - metric_records::field(mem, "Cached");
  return metric_records::defined(used / total * 100);
}

bool whole_disk(const std::string& name, const std::vector<std::string>& names) {
  const std::string_view n(name);
  if (n.starts_with("loop") || n.starts_with("ram") || n.starts_with("zram")) return false;
  for (const std::string& disk : names) {
    // The size test skips the name itself and guarantees that rest has at least one character for
    // front().
    if (disk.empty() || disk.size() >= name.size() || !n.starts_with(disk)) continue;
    std::string_view rest = n.substr(disk.size());
    // For "nvme0n1p2" beside "nvme0n1", "p2" becomes "2", a partition. For "sdap" beside "sda",
    // nothing remains after the "p", and all_digits refuses an empty text.
    if (rest.front() == 'p') rest.remove_prefix(1);
    if (metric_records::all_digits(rest)) return false;
  }
  return true;
}

Figure disk_utilisation(double busy_ms, double elapsed_ms) {
  // Written as a negation so that a NaN elapsed time is refused too.
  if (!(elapsed_ms > 0)) return {0, true};
  if (std::isnan(busy_ms)) return {0, true};
  if (busy_ms <= 0) return {0, false};
  const Figure f = metric_records::defined(busy_ms / elapsed_ms * 100);
  return {std::min(f.value, 100.0), f.undefined};
}

Figure mib_per_second(double bytes, double seconds) {
  if (!(seconds > 0)) return {0, true};
  return metric_records::defined(bytes / 1024 / 1024 / seconds);
}

// 500 MiB gives 50, and from 1000 MiB on the result stays at 100.
double interface_share(double mib) { return std::min(mib / 10000 * 1000, 100.0); }

}  // namespace Dispatra
