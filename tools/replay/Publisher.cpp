/*
 * Hands finished payload texts to an MQTT topic or a Redis channel behind one publish call. The
 * MQTT sender needs connect to run before publish, because connect creates the client that publish
 * and the destructor use. The Redis sender builds its client in the constructor and has no such
 * step. Paho exceptions and Redis errors both end as Support::Status values, so the replay loop
 * can count a failure and go on.
 */
#include "Publisher.h"

#include <mqtt/async_client.h>

#include "Logging_Core/OutsideText.h"
#include "SafeRedis_Core/RedisClient.h"

namespace Replay {
namespace publisher {
namespace {

// Paho reports errors by throwing; they end here, as values.
Support::Error mqtt_error(const std::string& what, const std::exception& e) {
  return Support::Error::failure(what + ": " + Logger::outside_text(e.what()));
}

}  // namespace
}  // namespace publisher

MqttPublisher::MqttPublisher(std::string address, std::string topic, std::string username, std::string password)
    : address_(std::move(address)),
      topic_(std::move(topic)),
      username_(std::move(username)),
      password_(std::move(password)) {}

// The client is null until connect has run, and then there is nothing to close. An exception
// leaving a destructor would end the program, so a Paho error stops here.
MqttPublisher::~MqttPublisher() {
  if (!client_) return;
  try {
    if (client_->is_connected()) client_->disconnect()->wait_for(kServerTimeout);
  } catch (const std::exception&) {
    // Leaving anyway: the broker drops the session itself.
  }
}

Support::Status MqttPublisher::connect() {
  const std::string uri = address_.find("://") == std::string::npos ? "tcp://" + address_ : address_;
  try {
    client_ = std::make_unique<mqtt::async_client>(uri, "");
    mqtt::connect_options options;
    options.set_clean_session(true);
    options.set_automatic_reconnect(true);
    options.set_connect_timeout(kServerTimeout);
    options.set_keep_alive_interval(std::chrono::seconds(30));
    if (!username_.empty()) options.set_user_name(username_);
    if (!password_.empty()) options.set_password(password_);
    auto token = client_->connect(options);
    // Paho gives up after 10 s and this wait after 11 s, so Paho's own error, which carries the
    // reason, can arrive first.
    if (!token->wait_for(kServerTimeout + std::chrono::seconds(1))) {
      return Support::Error::timeout("no answer from the MQTT broker at " + Logger::outside_text(address_));
    }
  } catch (const std::exception& e) {
    return publisher::mqtt_error("cannot connect to the MQTT broker at " + Logger::outside_text(address_), e);
  }
  return {};
}

Support::Status MqttPublisher::publish(const std::string& payload) {
  if (!client_) return Support::Error::failure("not connected to the MQTT broker");
  try {
    auto token = client_->publish(topic_, payload.data(), payload.size(), 0, false);
    // A false result means time ran out; a failed delivery throws instead and lands in the catch
    // below.
    if (!token->wait_for(kServerTimeout)) return Support::Error::timeout("MQTT publication timed out");
  } catch (const std::exception& e) {
    return publisher::mqtt_error("MQTT publication failed", e);
  }
  return {};
}

struct RedisPublisher::Impl {
  SafeRedis::RedisClient client;
  std::string channel;
};

RedisPublisher::RedisPublisher(std::string address, std::string channel, int db, std::string username,
                               std::string password) {
  SafeRedis::RedisOptions options;
  options.dial_timeout = kServerTimeout;
  options.db = db;
  options.username = std::move(username);
  options.password = std::move(password);
  impl_ = std::make_unique<Impl>(Impl{SafeRedis::RedisClient(std::move(address), options), std::move(channel)});
}

// Defined here because unique_ptr can destroy Impl only where the struct is complete.
RedisPublisher::~RedisPublisher() = default;

Support::Status RedisPublisher::publish(const std::string& payload) {
  auto sent = impl_->client.publish(impl_->channel, payload);
  if (!sent) return Support::Error::failure("Redis publication failed: " + sent.error().text);
  return {};
}

}  // namespace Replay
