#include "MetricRecords.h"

#include <algorithm>
#include <cmath>

namespace Dispatra {

namespace {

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

Support::Result<std::string> encode_metric_message(const std::string& device_id, bool network,
                                                   const std::vector<quorVexMsg>& records) {
  Support::JsonWriter w;
  w.begin_object();
  if (network) w.key("deviceId").string(device_id).key("data").begin_object();
  w.key("apikey").null().key("feedid").null();
  w.key("identifier").begin_object().key("device_id").string(device_id).end_object();
  w.key("channel_definition_id").string(SYNC_CHANNEL_DEFINITION_ID);
  w.key("feed");
  if (records.empty()) {
    w.null();
  } else {
    w.begin_array();
    for (const quorVexMsg& r : records) write_record(w, r, TimeFields::Null);
    w.end_array();
  }
  if (network) w.end_object();
  w.end_object();
  return w.finish();
}

Figure memory_load(const std::map<std::string, double>& mem) {
  const double total = field(mem, "MemTotal");
  if (total == 0) return {0, true};
  const double used = total - field(mem, "MemFree") - field(mem, "Buffers") - field(mem, "SReclaimable") -
                      field(mem, "Cached");
  return defined(used / total * 100);
}

bool whole_disk(const std::string& name, const std::vector<std::string>& names) {
  const std::string_view n(name);
  if (n.starts_with("loop") || n.starts_with("ram") || n.starts_with("zram")) return false;
  for (const std::string& disk : names) {
    if (disk.empty() || disk.size() >= name.size() || !n.starts_with(disk)) continue;
    std::string_view rest = n.substr(disk.size());
    if (rest.front() == 'p') rest.remove_prefix(1);
    if (all_digits(rest)) return false;
  }
  return true;
}

Figure disk_utilisation(double busy_ms, double elapsed_ms) {
  if (!(elapsed_ms > 0)) return {0, true};
  if (std::isnan(busy_ms)) return {0, true};
  if (busy_ms <= 0) return {0, false};
  const Figure f = defined(busy_ms / elapsed_ms * 100);
  return {std::min(f.value, 100.0), f.undefined};
}

Figure mib_per_second(double bytes, double seconds) {
  if (!(seconds > 0)) return {0, true};
  return defined(bytes / 1024 / 1024 / seconds);
}

double interface_share(double mib) { return std::min(mib / 10000 * 1000, 100.0); }

}  // namespace Dispatra
