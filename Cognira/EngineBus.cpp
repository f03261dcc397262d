/*
 * Puts the engine's bus traffic on Redis clients: one for the engine's own address and one for
 * each output address. Control, heartbeat and end messages use the first; bands and time stamps
 * use the client picked by pool position. Failed writes are not reported to the caller.
 */
#include "EngineBus.h"

#include "Logging_Core/Logger.h"
#include "SafeRedis_Core/BusWrapper.h"

namespace Cognira {

Control control_of(const std::optional<std::string>& value) {
  if (!value) return Control::Go;
  if (*value == "1") return Control::Reset;
  if (*value == "2") return Control::Pause;
  return Control::Go;
}

std::string narrow_heartbeat(std::int64_t nano_ts) {
  // The detour through unsigned types keeps the bit operations well defined. For example
  // 4294967301 (2^32 + 5) gives "5", and 4294967295 gives "-1".
  const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(nano_ts) & 0xffffffffu);
  return std::to_string(static_cast<std::int32_t>(low));
}

SafeRedis::RedisClient make_client(const std::string& address) {
  // The library's defaults: 60 s to dial, kCommandTimeout per command.
  return SafeRedis::RedisClient(address, SafeRedis::RedisOptions{});
}

RedisBus::RedisBus(const std::string& local, const std::vector<std::string>& sinks)
    : local_(make_client(local)) {
  // The order of the addresses must be kept, since a pool number is a position in this list.
  for (const auto& address : sinks) sinks_.push_back(make_client(address));
}

void EngineBus::publish_all(const std::vector<Publication>& publications) {
  for (const auto& p : publications) publish(p.pool, p.channel, p.payload);
}

void RedisBus::heartbeat(std::int64_t nano_ts) {
  // Neither reply is looked at.
  SafeRedis::WriteBatch batch;
  // Both writes go to the same key, so their order matters: the narrow form is the one left
  // standing.
  batch.Set_UnSafe(kHeartbeatKey, std::to_string(nano_ts));
  batch.Set(kHeartbeatKey, narrow_heartbeat(nano_ts), -1, SafeRedis::Custom_encrypt);
  (void)batch.send(local_);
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

void RedisBus::publish_all(const std::vector<Publication>& publications) {
  SafeRedis::WriteBatch batch;
  std::size_t pool = 0;
  for (const auto& p : publications) {
    // Publications for an unknown address are dropped without ending the batch being gathered. For
    // pools 0, 0, 1 the first two go out together on client 0, then the third on client 1.
    if (p.pool >= sinks_.size()) continue;
    // A change of address sends what is gathered first, so the order holds
    // across addresses too.
    if (!batch.empty() && p.pool != pool) (void)batch.send(sinks_[pool]);
    pool = p.pool;
    batch.Publish(p.channel, p.payload, SafeRedis::Custom_encrypt);
  }
  if (!batch.empty()) (void)batch.send(sinks_[pool]);
}

void RedisBus::mset(std::size_t pool, const std::vector<std::pair<std::string, double>>& pairs) {
  // Redis refuses an MSET without pairs, so an empty list is not sent.
  if (pool < sinks_.size() && !pairs.empty()) SafeRedis::Mset(sinks_[pool], pairs, SafeRedis::Custom_encrypt);
}

void RedisBus::publish_end(const std::string& payload) {
  SafeRedis::Publish(local_, kEndChannel, payload, SafeRedis::Custom_encrypt);
}

}  // namespace Cognira
