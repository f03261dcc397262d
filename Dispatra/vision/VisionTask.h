#pragma once
// The vision road: every inspection result on ComputerVisionOutput becomes
// a re-encoded image in the object store (the ten newest kept per group and
// classification), one cvSync record on APM_SYNC_JSON and, for a failed
// inspection, one cvAsync alert on APM_ASYNC_JSON. One result at a time; a
// bad result or a store failure drops only that result.

#include <functional>
#include <stop_token>
#include <string>

#include "Configuration_Core/Configuration.h"
#include "ImageStore.h"
#include "Readers.h"
#include "Records.h"
#include "SafeRedis_Core/RedisClient.h"
#include "Support_Core/Clock.h"

namespace Dispatra {

inline constexpr const char* kVisionChannel = "ComputerVisionOutput";
// After a failed receive the listener waits this long before the next one.
inline constexpr std::chrono::seconds kReceiveBackOffVision{1};

struct Severity {
  std::string severity;
  std::string text;
  bool alert = false;
};
// Only Status "Fail" (exactly) alerts; c = 1 - NormalConfidence picks the
// word: >= 0.9 critical, >= 0.77 high, >= 0.64 medium, >= 0.51 low, else
// (NaN too) info.
Severity getAsyncSeverity(const ComputerVisionOutput& r);

// The Rank of the first image source with ID == g_id; else logs the error
// line and gives 1.
int getRank(const Configuration::ConfigStruct& config, int g_id);

// A name that may stand as one segment of an object key: not empty, not
// "." or "..", no "/", "\\", control character or direction control
// (Logger::has_control_characters).
bool valid_key_component(const std::string& name);

cvSync make_cv_sync(const ComputerVisionOutput& r, const Configuration::ConfigStruct& config,
                    const std::string& device_id, std::chrono::system_clock::time_point now);
cvAsync make_cv_async(const ComputerVisionOutput& r, const Severity& s,
                      const Configuration::ConfigStruct& config, const std::string& device_id,
                      std::chrono::system_clock::time_point now);

struct VisionContext {
  SafeRedis::RedisClient bus;
  const Configuration::ConfigStruct* config = nullptr;
  std::string device_id;
  const Support::Clock* clock = nullptr;
  Support::Sleeper* sleeper = nullptr;
  // Prefix of the staging folder ("" is the working directory).
  std::string root;
  // Where the store's settings come from.
  std::function<Support::Result<S3Settings>()> settings = s3_settings_from_env;
  // Listing page size at start (0: the server's); small in tests.
  int list_page_size = 0;
};

// The listener: runs until `stop` is requested.
void computerVisionListenerS3(const VisionContext& ctx, std::stop_token stop);

}  // namespace Dispatra
