/*
 * Prepares what the program needs before its tasks start: the command-line switches, the fixed
 * channel list of the NQoS use case, and the plain Settings record. settings_from copies from the
 * configuration, so changes to the configured channels must be made before it is called.
 */
#include "Startup.h"

namespace Featrix {

void register_switches(SafeRedis::SwitchTable& table) {
  table.add_string(kSwitchRedis, kDefaultRedis,
                   "Optional Flag for reassigning the default redis location");
  table.add_bool(kSwitchNqos, false, "Enables NQoS use case");
  table.add_bool(kSwitchTrain, false,
                 "Accepted and ignored (the launcher passes it while models are trained)");
  table.add_bool(kSwitchVersion, false, "Prints the program version and exits");
}

// The row id serves as channel id, rank and sensor id alike, so the nine rows make expected_keys
// ask for "1" to "9". Each channel is in group 1 and sampled every 1000 ms.
std::vector<Configuration::Channel> nqos_channels() {
  struct Row {
    int id;
    const char* name;
    double min, max;
  };
  static const Row rows[] = {
      {1, "rssi", -113, -51},    {2, "rsrp", -140, -44},   {3, "rsrq", -19, -2},
      {4, "snr", -1, 20},        {5, "latency", -113, -51}, {6, "jitter", -113, -51},
      {7, "loss", -113, -51},    {8, "attachmentcount", -113, -51},
      {9, "detachduration", -113, -51},
  };
  std::vector<Configuration::Channel> out;
  for (const Row& r : rows) {
    Configuration::Channel c;
    c.ChanId = r.id;
    c.ChanName = r.name;
    c.Group = 1;
    c.GroupRank = r.id;
    c.SampleRate = 1000;
    c.InputLocation = kDefaultRedis;
    c.AILocation = kDefaultRedis;
    c.SensID = r.id;
    c.SensName = r.name;
    c.MeanCalGain = 0.9;
    c.StdCalGain = 0.9;
    c.SigmaWarn = 3;
    c.SigmaAlert = 5;
    c.BinCount = 10;
    c.Min = r.min;
    c.Max = r.max;
    c.Dependent_variable = false;
    c.Setpoint = 0;
    out.push_back(std::move(c));
  }
  return out;
}

Settings settings_from(const Configuration::ConfigStruct& config) {
  Settings s;
  s.AiFeedRate = config.AI_general.AiFeedRate;
  s.SplitCounter = config.AI_general.SplitCounter;
  s.SendRaw = config.Outlane.SendRaw;
  s.Record = config.General.Hidden_Featrix_Record;
  for (const auto& c : config.Channels) {
    ChannelSettings ch;
    ch.ChanName = c.ChanName;
    ch.SensID = c.SensID;
    ch.SensName = c.SensName;
    ch.SampleRate = c.SampleRate;
    ch.Group = c.Group;
    ch.InputLocation = c.InputLocation;
    for (const auto& step : c.FE_order) ch.FE_order.push_back({step.FuncID, step.FuncParam});
    s.Channels.push_back(std::move(ch));
  }
  // Disabled groups are copied too, with their flag, since users of the record test Enabled
  // themselves. If two groups share a GroupID, both stay in the list and the later name wins in
  // GroupNames.
  for (const auto& g : config.Health_groups) {
    s.Health_groups.push_back(
        {g.GroupID, g.RootCause.Enabled, g.RootCause.CycleTagType, g.RootCause.CycleTagName});
    s.GroupNames[g.GroupID] = g.GroupName;
  }
  return s;
}

}  // namespace Featrix
