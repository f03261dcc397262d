/*
 * Carries messages onto the internal Redis bus. pub_redis loops on the pipeline queue, encodes
 * what it takes and publishes it, while direct_pub sends one ready text for its caller. Both first
 * go through maintain_redis_connection, which blocks until the server answers PING or a stop is
 * requested. Past that wait a message gets one attempt: a failure is logged and the message
 * dropped.
 */
#include "Bus.h"

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"

namespace Intakor {

using namespace std::chrono_literals;

SafeRedis::RedisClient connect_redis(const RedisTarget& target) {
  SafeRedis::RedisOptions options;
  options.dial_timeout = 60s;
  options.db = target.db;
  options.username = target.username;
  options.password = target.password;
  return SafeRedis::RedisClient(target.address, options);
}

bool maintain_redis_connection(const SafeRedis::RedisClient& client, const RedisTarget& target,
                               Support::Sleeper& sleeper, std::stop_token stop) {
  Support::Status probe = client.ping();
  while (!probe.ok()) {
    Logger::ErrorLogger.Println("REDIS error: ", Logger::outside_text(probe.error().text),
                                "RETRYING at 5 seconds internval");
    // An interrupted pause ends the wait at once instead of finishing the 5 seconds.
    if (!sleeper.sleep_for(5s, stop)) return false;
    // A fresh client for the probe alone: a stale connection cannot mask a
    // server that is back.
    probe = connect_redis(target).ping();
  }
  // A server that answers still yields false once a stop is requested, so callers publish nothing
  // after it.
  return !stop.stop_requested();
}

void direct_pub(const SafeRedis::RedisClient& client, const RedisTarget& target,
                const std::string& channel, const std::string& text, Support::Sleeper& sleeper,
                std::stop_token stop) {
  // On a stop the text is given up without a log line.
  if (!maintain_redis_connection(client, target, sleeper, stop)) return;
  auto r = client.publish(channel, text);
  if (!r.ok()) {
    Logger::ErrorLogger.Println("Unable to publish to internal redis: [Err] ",
                                Logger::outside_text(r.error().text), " [Discarding Payload] ",
                                Logger::outside_text(text));
  } else {
    Logger::Info("Messages Published");
  }
  sleeper.sleep_for(1ms, stop);
}

void pub_redis(const RedisTarget& target, Queue::SafeQueue<SensorValuesMessage>& pipeline,
               Support::Sleeper& sleeper, std::stop_token stop) {
  Logger::Info("Internal communication protocol started");
  SafeRedis::RedisClient client = connect_redis(target);
  while (!stop.stop_requested()) {
    // The wait comes before Dequeue, so during an outage messages stay in the queue rather than
    // being taken out with nowhere to go.
    if (!maintain_redis_connection(client, target, sleeper, stop)) return;
    auto message = pipeline.Dequeue(stop);
    if (!message) return;
    auto text = encode_sensor_values(*message);
    if (!text.ok()) {
      Logger::ErrorLogger.Println("Unable to encode payload: [Err] ",
                                  Logger::outside_text(text.error().text));
      // Skips the publish and the 1 ms pause; the next round starts with the probe again.
      continue;
    }
    auto r = client.publish("SensorValues", text.value());
    if (!r.ok()) {
      Logger::ErrorLogger.Println("Unable to publish to internal redis: [Err] ",
                                  Logger::outside_text(r.error().text), " [Discarding Payload] ",
                                  Logger::outside_text(text.value()));
    } else {
      Logger::Info("Messages Published ", Logger::outside_text(text.value()));
    }
    sleeper.sleep_for(1ms, stop);
  }
}

}  // namespace Intakor
