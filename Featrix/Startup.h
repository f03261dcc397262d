#pragma once
// Start-up pieces of the program: its switches, the built-in NQoS channel
// table, the -redis location rule and the settings taken from the
// configuration record.

#include <string>
#include <vector>

#include "Configuration_Core/Configuration.h"
#include "SafeRedis_Core/RedisFlag.h"
#include "SafeRedis_Core/SwitchTable.h"
#include "Settings.h"
#include "Support_Core/Result.h"

namespace Featrix {

inline constexpr const char* kVersion = "2.1.0";
inline constexpr const char* kDefaultRedis = SafeRedis::kDefaultRedis;
inline constexpr const char* kSensorValuesChannel = "SensorValues";

inline constexpr const char* kSwitchRedis = "redis";
inline constexpr const char* kSwitchNqos = "nqos";
inline constexpr const char* kSwitchTrain = "train";
inline constexpr const char* kSwitchVersion = "version";

// Adds -redis, -nqos, -train and -version to `table`.
void register_switches(SafeRedis::SwitchTable& table);

// The nine channels of the NQoS use case.
std::vector<Configuration::Channel> nqos_channels();

// The location part of updateRedisConfg, the rule the programs share.
using SafeRedis::apply_redis_flag;

// What feature shaping reads of the configuration record.
Settings settings_from(const Configuration::ConfigStruct& config);

}  // namespace Featrix
