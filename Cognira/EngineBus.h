#pragma once
// What a run of the engine says on the bus and reads from it, behind one
// interface: the heartbeat, the control key, the band messages, the
// time-stamp keys and the end-of-training message. RedisBus is the real one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "BandPublisher.h"
#include "SafeRedis_Core/RedisClient.h"

namespace Cognira {

inline constexpr const char* kHeartbeatKey = "Quorvex_Nano_TS";
inline constexpr const char* kResetKey = "reset";
inline constexpr const char* kEndChannel = "QVX_END";

// What a read of the control key asks of the run: only the exact texts "1"
// (end the run for a new one) and "2" (pause) ask anything; any other text,
// and a failed read (nothing), let the run go on.
enum class Control { Go, Reset, Pause };
Control control_of(const std::optional<std::string>& value);

// The heartbeat's narrow form: the low 32 bits of the Unix time in
// nanoseconds read as a signed 32-bit number, in decimal.
std::string narrow_heartbeat(std::int64_t nano_ts);

class EngineBus {
 public:
  virtual ~EngineBus() = default;
  // A plain SET of the wide form (the 64-bit decimal), then the wrapper's
  // Set of the narrow form without expiry; logs "[mainX] updating ts".
  // RedisBus sends the two in one round trip.
  virtual void heartbeat(std::int64_t nano_ts) = 0;
  // The control key through the wrapper; nothing when missing or unreadable.
  virtual std::optional<std::string> read_reset() = 0;
  virtual void write_reset(const std::string& value) = 0;
  // Through the wrapper, on the client of output address `pool`.
  virtual void publish(std::size_t pool, const std::string& channel, const std::string& payload) = 0;
  // Every publication in order, as publish() would send them.
  virtual void publish_all(const std::vector<Publication>& publications);
  virtual void mset(std::size_t pool, const std::vector<std::pair<std::string, double>>& pairs) = 0;
  // QVX_END through the wrapper on the engine's own client.
  virtual void publish_end(const std::string& payload) = 0;
};

// Every client of the engine: database 0, no password, a 60 s dial
// time-out and the library's command time-out (kCommandTimeout).
SafeRedis::RedisClient make_client(const std::string& address);

class RedisBus final : public EngineBus {
 public:
  // `local`: the engine's bus address; `sinks`: the output addresses.
  RedisBus(const std::string& local, const std::vector<std::string>& sinks);
  void heartbeat(std::int64_t nano_ts) override;
  std::optional<std::string> read_reset() override;
  void write_reset(const std::string& value) override;
  void publish(std::size_t pool, const std::string& channel, const std::string& payload) override;
  // Consecutive publications to one output address go out in one round trip.
  void publish_all(const std::vector<Publication>& publications) override;
  void mset(std::size_t pool, const std::vector<std::pair<std::string, double>>& pairs) override;
  void publish_end(const std::string& payload) override;

 private:
  SafeRedis::RedisClient local_;
  std::vector<SafeRedis::RedisClient> sinks_;
};

}  // namespace Cognira
