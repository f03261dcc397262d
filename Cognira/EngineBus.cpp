#include "EngineBus.h"

#include "Logging_Core/Logger.h"
#include "SafeRedis_Core/BusWrapper.h"

namespace Cognira {

std::string narrow_heartbeat(std::int64_t nano_ts) {
  const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(nano_ts) & 0xffffffffu);
  return std::to_string(static_cast<std::int32_t>(low));
}

SafeRedis::RedisClient make_client(const std::string& address) {
  // The library's defaults: 60 s to dial, kCommandTimeout per command.
  return SafeRedis::RedisClient(address, SafeRedis::RedisOptions{});
}

RedisBus::RedisBus(const std::string& local, const std::vector<std::string>& sinks)
    : local_(make_client(local)) {
  for (const auto& address : sinks) sinks_.push_back(make_client(address));
}

void RedisBus::heartbeat(std::int64_t nano_ts) {
  (void)local_.set(kHeartbeatKey, std::to_string(nano_ts));
  SafeRedis::Set(local_, kHeartbeatKey, narrow_heartbeat(nano_ts), -1, SafeRedis::Custom_encrypt);
  Logger::InfoLogOnly.Print("[mainX] updating ts");
}

std::optional<std::string> RedisBus::read_reset() {
  auto value = SafeRedis::Get(local_, kResetKey, SafeRedis::Custom_decrypt);
  if (!value) return std::nullopt;
  return value.value();
}

void RedisBus::write_reset(const std::string& value) {
  SafeRedis::Set(local_, kResetKey, value, -1, SafeRedis::Custom_encrypt);
}

void RedisBus::publish(std::size_t pool, const std::string& channel, const std::string& payload) {
  if (pool < sinks_.size()) SafeRedis::Publish(sinks_[pool], channel, payload, SafeRedis::Custom_encrypt);
}

void RedisBus::mset(std::size_t pool, const std::vector<std::pair<std::string, double>>& pairs) {
  if (pool < sinks_.size() && !pairs.empty()) SafeRedis::Mset(sinks_[pool], pairs, SafeRedis::Custom_encrypt);
}

void RedisBus::publish_end(const std::string& payload) {
  SafeRedis::Publish(local_, kEndChannel, payload, SafeRedis::Custom_encrypt);
}

}  // namespace Cognira
