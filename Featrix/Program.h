#pragma once
// The running program around the pipeline: its Redis clients, the start-up
// wait, the subscriber task and the heartbeat wait. These are thin loops;
// the decisions live in the pure pieces they call.

#include <atomic>
#include <iosfwd>
#include <stop_token>
#include <string>
#include <utility>

#include "Pipeline.h"
#include "SafeRedis_Core/RedisClient.h"
#include "Support_Core/Clock.h"

namespace Featrix {

// Every client of the program: the -redis address, database 0, no
// password, a 60 s dial time-out, read and write time-outs of
// SafeRedis::kCommandTimeout.
SafeRedis::RedisClient make_client(const std::string& address, int db = 0,
                                   const std::string& password = "");

// Where the pipeline's messages go on the bus: feeds and cycles through the
// wrapper (enciphered unless in pass-through mode), the start message and
// the stamp in plain, all on `client` (globalR). The writes before a feed
// go out in one round trip; as with single writes, neither their replies nor
// a failure are looked at.
class BusOutbox final : public Outbox {
 public:
  explicit BusOutbox(SafeRedis::RedisClient client) : client_(std::move(client)) {}
  void publish(const std::string& channel, const std::string& payload) override;
  void announce_start() override;
  void stamp(const std::string& value) override;
  void send_feed(const std::string& stamp_value, const std::string* raw, const std::string* feed) override;

 private:
  SafeRedis::RedisClient client_;
};

// PING until the server answers PONG. While it does not, prints
// "[-] REDIS error:  <reply> RETRYING at 5 seconds internval" on `console`,
// waits 5 s and tries a new client for the same address. Returns the client
// that answered (the one passed in or the last one made); a stop request
// returns the current client at once.
SafeRedis::RedisClient maintain_redis_connection(SafeRedis::RedisClient client,
                                                 const std::string& addr, int db,
                                                 const std::string& password,
                                                 Support::Sleeper& sleeper, std::ostream& console,
                                                 std::stop_token stop = {});

// The heartbeat wait: up to 20 polls of `key` through the wrapper, each
// after maintain_redis_connection, 25 ms apart. Returns the client to use
// next time and whether the key's value moved.
std::pair<SafeRedis::RedisClient, bool> check_active_key(SafeRedis::RedisClient client,
                                                         const std::string& addr,
                                                         const std::string& key,
                                                         Support::Sleeper& sleeper,
                                                         std::ostream& console,
                                                         std::stop_token stop = {});

// The start-up hand-over between the main task and the subscriber task:
// the first message waits until start-up has finished, and is then
// processed, not dropped.
class StartGate {
 public:
  // Main task: polls every 100 ms until a message has arrived (printing
  // "Waiting on: Input Data" on every 50th poll), then prints "Ready" and
  // opens the gate. Returns false when stopped first.
  bool wait_for_data(Support::Sleeper& sleeper, std::ostream& console, std::stop_token stop = {});
  // Subscriber task: notes the message and waits (100 ms steps) until the
  // gate is open. Returns false when stopped first.
  bool message_arrived(Support::Sleeper& sleeper, std::stop_token stop = {});

  bool recieved_data() const { return recieved_data_.load(); }
  bool dataReady() const { return dataReady_.load(); }

 private:
  std::atomic<bool> recieved_data_{false};
  std::atomic<bool> dataReady_{false};
};

// The subscriber task: receives SensorValues (plain, on its own
// connection), runs each message through `pipeline`, then waits for the
// learning engine's heartbeat on `heartbeat_client`. Ends the process
// (status 1) when the input record cannot be written. Returns when stopped.
void subscribe_open_source_slice(SafeRedis::Subscription subscription, Pipeline& pipeline,
                                 StartGate& gate, SafeRedis::RedisClient heartbeat_client,
                                 const std::string& redis_flag, Support::Sleeper& sleeper,
                                 std::ostream& console, std::stop_token stop);

// The program's entry (main): start-up in the documented order, then the
// tasks. Returns only for -version (0).
int run(int argc, char** argv);

}  // namespace Featrix
