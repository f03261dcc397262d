#pragma once
// Where the replay sends its payloads: an MQTT topic (QoS 0, as the intake
// subscribes) or a channel of a Redis server (PUBLISH in plain). Every call
// to a server is bounded in time; failures come back as values.

#include <chrono>
#include <memory>
#include <string>

#include "Support_Core/Result.h"

namespace mqtt {
class async_client;
}

namespace Replay {

class Publisher {
 public:
  virtual ~Publisher() = default;
  // Sends one payload.
  virtual Support::Status publish(const std::string& payload) = 0;
};

// Bound on connecting and on each publication.
inline constexpr std::chrono::seconds kServerTimeout{10};

class MqttPublisher final : public Publisher {
 public:
  // `address` is "host:port" (or a URI with a scheme); nothing is sent here.
  MqttPublisher(std::string address, std::string topic, std::string username, std::string password);
  ~MqttPublisher() override;
  // Connects once (clean session, the client reconnects by itself later).
  Support::Status connect();
  Support::Status publish(const std::string& payload) override;

 private:
  std::string address_;
  std::string topic_;
  std::string username_;
  std::string password_;  // secret: never logged
  std::unique_ptr<mqtt::async_client> client_;
};

class RedisPublisher final : public Publisher {
 public:
  // `address` "host:port"; database and credentials as the Redis layer takes them.
  RedisPublisher(std::string address, std::string channel, int db, std::string username, std::string password);
  ~RedisPublisher() override;
  Support::Status publish(const std::string& payload) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Replay
