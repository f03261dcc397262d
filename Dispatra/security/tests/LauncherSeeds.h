#pragma once
// What the launcher's security edition leaves on the bus for the output
// program before it starts it, for tests that need that ground: the agent
// version in plain; through the bus wrapper (this process's crypto mode
// and bus key) the empty storage trigger QVX, the start scores 1_HS and
// 2_HS, and the start bands of the monitoring (14 to 19) and security
// (0 to 13) channels. No monitoring_<i>_UB key: the launcher writes none.

#include <string>

#include "SafeRedis_Core/SafeRedis.h"

namespace Dispatra::launcher_seeds {

inline void seed(const SafeRedis::RedisClient& client, const std::string& agent_version = "1.2.3") {
  (void)client.set("agentVersion", agent_version);
  const auto set = [&](const std::string& key, const std::string& value) {
    SafeRedis::Set(client, key, value, 0, SafeRedis::Custom_encrypt);
  };
  set("QVX", "");
  set("1_HS", "1");
  set("2_HS", "1");
  const auto bands = [&](const std::string& prefix, int from, int to) {
    for (int i = from; i <= to; ++i) {
      const std::string k = prefix + std::to_string(i);
      set(k + "_U", "2");
      set(k + "_L", "0");
      set(k + "_R", "1");
    }
  };
  bands("monitoring_", 14, 19);
  bands("security_", 0, 13);
}

}  // namespace Dispatra::launcher_seeds
