#pragma once
// The metric messages of the security feeds on Security_Sync_JSON and the
// figures they carry: the records (quorVexMsg with `unix_time` and
// `time_span` null), their envelope, and the formulas that turn the host
// probes' counters into loads, utilisation and rates.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Records.h"
#include "Support_Core/JsonWriter.h"
#include "Support_Core/Result.h"

namespace Dispatra {

// What every metric record of one device in one message carries, whichever
// feed builds it (the metric and traffic feeds for this device, the
// remote-device reports for each reported device).
struct MetricSource {
  std::string device_id;
  std::string edge_datetime;
  std::string host_device_id;
  std::string gateway_id;
  double latitude = 0;
  double longitude = 0;
  std::int64_t machine_usage_time = 0;  // days since boot here; a reported Uptime
  std::string location_name;
  std::string device_os;
};

// The record of `sensor_id` / `sensor_name` from `source`: use_case_id
// "security", group 1 "Monitoring", rank 1, every value 0 (the caller sets
// the ones its sensor has), temp_3 "" and temp_4 0. Its unix_time and
// time_span are written as null (encode_metric_message, encode_envelope).
quorVexMsg metric_record(const MetricSource& source, std::string sensor_id, std::string sensor_name);

// The compact envelope of the feeds around `records`: MQTTMsg with
// `apikey` and `feedid` null, `identifier` the device id and the sync
// channel-definition id; in network mode inside DynamicMQTTMsg with
// `deviceId` the device id. The error: a number with no JSON form.
Support::Result<std::string> encode_metric_message(const std::string& device_id, bool network,
                                                   const std::vector<quorVexMsg>& records);

// A figure and whether its formula had a denominator of 0 or gave a value
// that is not finite (then `value` is 0).
struct Figure {
  double value = 0;
  bool undefined = false;
};

// (MemTotal − MemFree − Buffers − SReclaimable − Cached) ÷ MemTotal × 100;
// a field that is missing counts 0. Shmem is part of Cached and so is not
// taken off again.
Figure memory_load(const std::map<std::string, double>& mem);

// Whether `name` of the disk statistics is a whole disk: not a loop or RAM
// device ("loop", "ram", "zram" at the start) and not a partition of a
// disk in `names` (the disk's name followed by digits, or by "p" and
// digits). A partition's counters are already in its disk's.
bool whole_disk(const std::string& name, const std::vector<std::string>& names);

// The share of `elapsed_ms` the disks were busy, in percent, lowered to
// 100: busy_ms ÷ elapsed_ms × 100. A busy time that fell (negative) gives
// 0; an elapsed time of 0 or less gives an undefined 0.
Figure disk_utilisation(double busy_ms, double elapsed_ms);

// `bytes` as MiB per second over `seconds`: bytes ÷ 1024 ÷ 1024 ÷ seconds.
// Seconds of 0 or less give an undefined 0.
Figure mib_per_second(double bytes, double seconds);

// The capped share of an interface's MiB in a cycle: mib ÷ 10000 × 1000,
// lowered to 100.
double interface_share(double mib);

}  // namespace Dispatra
