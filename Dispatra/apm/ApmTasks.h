#pragma once
// The two tasks of the APM road, thin loops around the message builders:
// the sync task turns band messages into fault-detection messages on
// APM_ASYNC_JSON and band records on APM_SYNC_JSON; the async task turns
// health results into health records and alerts on APM_ASYNC_JSON.
// Inbound channels go through the enciphering wrapper; the outbound
// channels are plain.

#include <chrono>
#include <stop_token>
#include <string>

#include "AlertIds.h"
#include "Configuration_Core/BandHolds.h"
#include "Configuration_Core/Configuration.h"
#include "HealthAlerts.h"
#include "SafeRedis_Core/RedisClient.h"
#include "Support_Core/Clock.h"

namespace Dispatra {

inline constexpr const char* kBandChannel = "Cognira_Output";
inline constexpr const char* ANALYRA_REDIS_KEY = "Analytics";

// The sync task takes at most one band message per this pause.
inline constexpr std::chrono::milliseconds kSyncPacing{300};
// After a failed receive (server gone, subscription dropped) a task waits
// this long before it receives again, re-subscribing on the way.
inline constexpr std::chrono::seconds kReceiveBackOff{1};
// Each kind of line about held bands (a channel back, one released at its
// bound, ...) is written at most once per this pause, with the count of
// those held back: a few lines a minute.
inline constexpr std::chrono::seconds kHoldLineInterval{20};
// Undecodable results are logged, up to this many bytes of them.
inline constexpr std::size_t kMaxLoggedPayload = 2048;

// What both tasks run on. Everything must outlive the tasks.
struct ApmContext {
  SafeRedis::RedisClient bus;
  const Configuration::ConfigStruct* config = nullptr;
  std::string device_id;
  Type* ids = nullptr;  // shared by both tasks
  const Support::Clock* clock = nullptr;
  Support::Sleeper* sleeper = nullptr;
  // Which bands the fault detection holds back, as the analytics do for the
  // health score (Configuration::band_hold_settings of the configuration;
  // all 0: every band is judged).
  Configuration::BandHoldSettings holds{};
};

// "Cognira_Output", or "Cognira_Output_RAW" when SendRaw is set.
std::string band_channel(const Configuration::ConfigStruct& config);

// Runs until `stop` is requested. Subscribes before it returns control to
// the loop, so bands published once the channel has its subscriber are seen.
void Routine_APM_Sync(const ApmContext& ctx, std::stop_token stop);
void Routine_APM_Async(const ApmContext& ctx, HealthScoreQueue& window, std::stop_token stop);

}  // namespace Dispatra
