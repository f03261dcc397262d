#pragma once
// A small configuration shared by the detection and task tests: health
// groups 1 "Pump" (channels a, b) and 2 "Fan" (channels c, d), group 3
// "Spare" (channel e), SplitCounter 2 and the "less" sensitivity.

#include "Configuration_Core/Configuration.h"

namespace Dispatra::testing_config {

inline Configuration::ConfigStruct two_groups() {
  Configuration::ConfigStruct c;
  c.General.Default_LAT = 52.5;
  c.General.Default_LON = -1.25;
  c.General.Location_Name = "Hall 2";
  c.AI_general.SplitCounter = 2;
  c.Outlane.DeviceName = "Press 7";
  auto group = [](int id, const char* name, int dtnm) {
    Configuration::HealthGroup g;
    g.GroupID = id;
    g.GroupName = name;
    g.DTNM = dtnm;
    return g;
  };
  c.Health_groups = {group(1, "Pump", 30), group(2, "Fan", 45), group(3, "Spare", 60)};
  auto channel = [](const char* name, int group_id, int rank, int sens_id) {
    Configuration::Channel ch;
    ch.ChanName = name;
    ch.Group = group_id;
    ch.GroupRank = rank;
    ch.SensID = sens_id;
    ch.SensName = std::string("Sensor ") + name;
    return ch;
  };
  c.Channels = {channel("a", 1, 1, 7), channel("b", 1, 2, 8), channel("c", 2, 1, 9),
                channel("d", 2, 2, 10), channel("e", 3, 1, 11)};
  return c;
}

}  // namespace Dispatra::testing_config
