#pragma once
// The probes of the device's CPU, memory, disks, hardware model and uptime.
// Each reads its source afresh at every call; getCPUPercentage and
// getDiskOperations keep the previous sample. A probe whose file cannot be
// read prints the error on the console and gives what an empty file would
// give.
//
// The stateless probes may be called from any task; each of the two
// stateful ones from one task at a time (the feed that owns it).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "HostSources.h"

namespace Dispatra {

class SystemProbes {
 public:
  explicit SystemProbes(HostSources sources = {});

  // The hardware model from cpuinfo: the part after ":" (leading blank
  // kept) of the last line holding "Model" or "machine" and two blanks;
  // "" when none.
  std::string hardwareInfo() const;

  // meminfo as field name -> number (kibibytes for the sizes).
  std::map<std::string, double> memInfo() const;

  // The numbers of every line of stat that holds `id`, in file order,
  // leaving out the fields that hold `id` themselves. With "cpu" the
  // aggregate line comes first: user, nice, system, idle, iowait, ...
  std::vector<double> getCPURaw(const std::string& id) const;

  // The busy share of the time since the previous call, from the busy and
  // idle sums of getCPURaw: increase of busy / (increase of busy + increase
  // of idle), 0 when that total is 0. The first call keeps the sums and
  // gives 0.
  double getCPUPercentage(double busy, double idle);

  // The device names of diskstats in file order (partitions, loop and RAM
  // devices included).
  std::vector<std::string> getDiskNames() const;

  // The counters of device `name` in diskstats (every field after the
  // name); [0] when no line has them. A line whose counters are not all
  // numbers is left out with a warning.
  std::vector<double> getDiskValues(const std::string& name) const;

  // The increase of each counter since the previous call; the first call
  // gives zeros. A counter that fell (a reset device, a wrap) or has no
  // predecessor gives 0 for this call and is the base of the next; so does
  // a difference that is not finite.
  std::vector<double> getDiskOperations(const std::vector<double>& counters);

  // The disks' busy milliseconds since the previous call, from each disk's
  // I/O-busy counter (`busy_ms`: device name -> counter): the sum of each
  // disk's increase over its own previous counter. A disk new since the
  // previous call, one whose counter fell (reset, wrapped, replaced) and
  // an increase that is not finite add 0 and are the base of the next
  // call, so the sum never falls when a disk goes or restarts its count.
  // None at the first call.
  std::optional<double> getDiskBusyIncrease(const std::map<std::string, double>& busy_ms);

  // The used share of the working directory's file system in percent with
  // two decimals ("37.25"), free blocks counting those kept for privileged
  // users. "" with a warning when the statistics cannot be had or the file
  // system has no blocks, so that no evaluation reads it.
  std::string diskSpaceUsage() const;

  // Whole days since boot, from the first field of uptime's last line
  // (0 when it is no number of seconds).
  std::int64_t uptime() const;

 private:
  HostSources sources_;
  // getCPUPercentage: Unix seconds of the previous sample (0: none yet)
  // and its busy and idle sums.
  std::int64_t prev_cpu_time = 0;
  double prev_time_doing_things = 0;
  double prev_time_doing_nothing = 0;
  // getDiskOperations: Unix nanoseconds of the previous sample (0: none
  // yet) and its counters.
  std::int64_t disk_previous_dtimestamp = 0;
  std::vector<double> disk_previous_dvalue;
  // getDiskBusyIncrease: each disk's previous busy counter (none yet at
  // the first call).
  std::optional<std::map<std::string, double>> disk_previous_busy_;
};

}  // namespace Dispatra
