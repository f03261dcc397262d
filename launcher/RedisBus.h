#pragma once
// The supervisor's bus on the launcher's client `rdb`.

#include "SafeRedis_Core/RedisClient.h"
#include "Supervisor.h"

namespace launcher {

class RedisBus final : public LauncherBus {
 public:
  explicit RedisBus(SafeRedis::RedisClient rdb) : rdb_(std::move(rdb)) {}
  // Through the wrapper: enciphered unless the crypto switch passes through.
  void publish_status(const std::string& message) override;
  // Plain, in every crypto setting: every module listens for it in plain.
  void broadcast_terminate() override;
  // Stops whatever server listens on the port, this launcher's or not.
  void shutdown_server() override;

 private:
  SafeRedis::RedisClient rdb_;
};

}  // namespace launcher
