#pragma once
// Intake's side of Redis: making clients, waiting for a server to answer,
// and publishing on the internal bus. Everything travels in plain.

#include <chrono>
#include <stop_token>
#include <string>

#include "Averaging.h"
#include "Queue_Core/SafeQueue.h"
#include "SafeRedis_Core/RedisClient.h"
#include "Support_Core/Clock.h"

namespace Intakor {

// Where and how to reach one Redis server.
struct RedisTarget {
  std::string address;  // host:port
  int db = 0;
  std::string password;
  std::string username;  // with a password: AUTH as this user of the server's access list
};

// A client for `target` (dial time-out 60 s, read and write time-outs of
// SafeRedis::kCommandTimeout, so a stalled server fails the command). Sends
// nothing until its first command.
SafeRedis::RedisClient connect_redis(const RedisTarget& target);

// Returns once the server answers PING. While it does not: logs "REDIS
// error: ", the error and "RETRYING at 5 seconds internval", pauses 5 s and
// probes again with a fresh client. `client` itself reconnects on its next
// command. Returns false only when `stop` was requested.
bool maintain_redis_connection(const SafeRedis::RedisClient& client, const RedisTarget& target,
                               Support::Sleeper& sleeper, std::stop_token stop = {});

// Publishes one message text on `channel` through `client` after waiting for
// the bus, never retrying: logs "Unable to publish to internal redis: [Err] "
// ... " [Discarding Payload] " ... or "Messages Published", then pauses
// 1 ms.
void direct_pub(const SafeRedis::RedisClient& client, const RedisTarget& target,
                const std::string& channel, const std::string& text, Support::Sleeper& sleeper,
                std::stop_token stop = {});

// The publisher: takes each message from `pipeline`, writes it as JSON and
// publishes it on SensorValues, forever (until `stop`). A message JSON cannot
// hold, or one the bus refuses, is logged and dropped.
void pub_redis(const RedisTarget& target, Queue::SafeQueue<SensorValuesMessage>& pipeline,
               Support::Sleeper& sleeper, std::stop_token stop = {});

}  // namespace Intakor
