/*
 * Brings the process up and drives the pipeline from the bus. The main task builds the outbox and
 * the pipeline, starts the subscriber task and meets it at StartGate, whose two atomic flags carry
 * the hand-over. Each received message passes the gate, goes through Pipeline::process and, when
 * processed, is followed by the heartbeat wait before the next receive, so messages are handled
 * one at a time. A client that fails its PING is replaced, so callers must keep the client handed
 * back to them.
 */
#include "Program.h"

#include <iostream>
#include <optional>
#include <thread>

#include "Configuration_Core/Configuration.h"
#include "Heartbeat.h"
#include "Logging_Core/Logger.h"
#include "Logging_Core/Stop.h"
#include "Logging_Core/OutsideText.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "Startup.h"
#include "Support_Core/Exit.h"

namespace Featrix {

namespace program {
namespace {

constexpr auto kRetryPause = std::chrono::seconds(5);
constexpr auto kGatePoll = std::chrono::milliseconds(100);
// Fifty polls of 100 ms put about 5 s between two notices while no data arrives.
constexpr int kGateNoticeEvery = 50;
constexpr auto kIdle = std::chrono::seconds(10);
// Pause after a failed receive on SensorValues, so a subscription that keeps
// failing while the server answers PING cannot spin.
constexpr auto kResubscribePause = std::chrono::seconds(1);

}  // namespace
}  // namespace program

SafeRedis::RedisClient make_client(const std::string& address, int db, const std::string& password) {
  SafeRedis::RedisOptions options;
  options.dial_timeout = std::chrono::seconds(60);
  options.db = db;
  options.password = password;
  return SafeRedis::RedisClient(address, options);
}

void BusOutbox::publish(const std::string& channel, const std::string& payload) {
  SafeRedis::Publish(client_, channel, payload, SafeRedis::Custom_encrypt);
}

void BusOutbox::announce_start() { (void)client_.publish(kStartChannel, "start"); }

void BusOutbox::stamp(const std::string& value) { (void)client_.set(kStampKey, value); }

void BusOutbox::send_feed(const std::string& stamp_value, const std::string* raw, const std::string* feed) {
  SafeRedis::WriteBatch batch;
  // Queued first, so a subscriber woken by the feed can already read the new stamp. A null raw or
  // feed leaves out its publish, and the stamp still goes.
  batch.Set_UnSafe(kStampKey, stamp_value);
  if (raw != nullptr) batch.Publish(kRawFeedChannel, *raw, SafeRedis::Custom_encrypt);
  if (feed != nullptr) batch.Publish(kFeedChannel, *feed, SafeRedis::Custom_encrypt);
  (void)batch.send(client_);
}

namespace program {
namespace {

bool is_pong(const SafeRedis::RedisReply& reply) {
  return reply.kind == SafeRedis::RedisReply::Kind::Status && reply.text == "PONG";
}

// The retry of maintain_redis_connection once a PING has failed with `text`.
SafeRedis::RedisClient retry_after_failed_ping(const std::string& text, const std::string& addr,
                                               int db, const std::string& password,
                                               Support::Sleeper& sleeper, std::ostream& console,
                                               std::stop_token stop, bool& stopped) {
  console << Logger::join_operands("[-] REDIS error: ", Logger::outside_text(text),
                                   "RETRYING at 5 seconds internval")
          << '\n';
  // sleep_for gives false when a stop cut the wait short. A client is made either way, but both
  // callers drop it when stopped is true and keep the one they had.
  stopped = !sleeper.sleep_for(kRetryPause, stop);
  return make_client(addr, db, password);
}

}  // namespace
}  // namespace program

SafeRedis::RedisClient maintain_redis_connection(SafeRedis::RedisClient client,
                                                 const std::string& addr, int db,
                                                 const std::string& password,
                                                 Support::Sleeper& sleeper, std::ostream& console,
                                                 std::stop_token stop) {
  // There is no limit on attempts. If PINGs fail at once at 0, 5 and 10 s, each prints a line and
  // makes a client, and a PONG at 15 s returns the third new one.
  for (;;) {
    auto reply = client.command({"PING"});
    if (reply && program::is_pong(reply.value())) return client;
    bool stopped = false;
    SafeRedis::RedisClient next =
        program::retry_after_failed_ping(reply ? reply.value().text : reply.error().text, addr, db, password,
                                sleeper, console, stop, stopped);
    if (stopped) return client;
    client = std::move(next);
  }
}

// Supplies the read function and leaves it to wait_for_heartbeat to decide how often to call it
// and whether the value moved. The lambda captures client by reference, so a reconnect during one
// read serves the next read and reaches the caller in the returned pair.
std::pair<SafeRedis::RedisClient, bool> check_active_key(SafeRedis::RedisClient client,
                                                         const std::string& addr,
                                                         const std::string& key,
                                                         Support::Sleeper& sleeper,
                                                         std::ostream& console,
                                                         std::stop_token stop) {
  // The key's name on the bus is the same for every poll: enciphered once.
  const bool pass = SafeRedis::pass_through();
  const std::string bus = pass ? std::string() : SafeRedis::bus_key();
  const std::vector<std::vector<std::string>> poll{
      {"PING"}, {"GET", pass ? key : SafeRedis::Custom_encrypt(bus, key)}};
  // One round trip for the PING and the GET. When the PING fails, the
  // connection upkeep goes on as in maintain_redis_connection, and the GET
  // follows once the server answers again: the same commands in the same
  // order as a PING and a GET sent one after the other.
  HeartbeatRead read = [&]() -> std::optional<std::string> {
    auto replies = client.pipeline(poll);
    // The order of these tests matters: the replies are indexed only once the call has succeeded
    // and given exactly two.
    if (!replies || replies.value().size() != 2 || !program::is_pong(replies.value()[0])) {
      const std::string text = !replies                   ? replies.error().text
                               : replies.value().empty() ? std::string("no reply")
                                                         : replies.value()[0].text;
      bool stopped = false;
      SafeRedis::RedisClient next =
          program::retry_after_failed_ping(text, addr, 0, "", sleeper, console, stop, stopped);
      // The upkeep loop takes over with the new client and returns once a PING is answered or a
      // stop comes. When the 5 s pause itself was stopped, the old client stays and the GET below
      // is still tried once.
      if (!stopped) client = maintain_redis_connection(std::move(next), addr, 0, "", sleeper, console, stop);
      auto value = SafeRedis::Get(client, key, SafeRedis::Custom_decrypt);
      // Three results are kept apart: the value, nullopt for a key that does not exist, and an
      // empty string for other failures, so that a read error is not taken for an absent key. The
      // pipelined path below keeps the same rule.
      if (value) return value.value();
      if (value.error().kind == Support::Error::Kind::NotFound) return std::nullopt;
      return std::string();
    }
    const SafeRedis::RedisReply& got = replies.value()[1];
    if (got.is_nil()) return std::nullopt;
    if (got.kind != SafeRedis::RedisReply::Kind::String) return std::string();
    return pass ? got.text : SafeRedis::Custom_decrypt(bus, got.text);
  };
  bool changed = wait_for_heartbeat(read, sleeper, console, stop);
  return {client, changed};
}

bool StartGate::wait_for_data(Support::Sleeper& sleeper, std::ostream& console,
                              std::stop_token stop) {
  for (long polls = 1; !recieved_data_.load(); ++polls) {
    if (!sleeper.sleep_for(program::kGatePoll, stop)) return false;
    if (polls % program::kGateNoticeEvery == 0) console << "Waiting on: Input Data\n";
  }
  console << "Ready\n";
  // Set after the line is printed, so "Ready" is out before the subscriber can process the first
  // message.
  dataReady_.store(true);
  return true;
}

bool StartGate::message_arrived(Support::Sleeper& sleeper, std::stop_token stop) {
  // Must come before the wait: the main task opens the gate only after seeing this flag, so in the
  // reverse order both tasks would wait for each other. Both flags stay true, so later messages
  // pass without a sleep.
  recieved_data_.store(true);
  while (!dataReady_.load()) {
    if (!sleeper.sleep_for(program::kGatePoll, stop)) return false;
  }
  return true;
}

void subscribe_open_source_slice(SafeRedis::Subscription subscription, Pipeline& pipeline,
                                 StartGate& gate, SafeRedis::RedisClient heartbeat_client,
                                 const std::string& redis_flag, Support::Sleeper& sleeper,
                                 std::ostream& console, std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto message = subscription.receive(stop);
    if (!message) {
      if (stop.stop_requested()) return;
      Logger::ErrorLogger.Println("Receiving on", Logger::outside_text(subscription.channel()),
                                  "failed:", Logger::outside_text(message.error().text));
      // Blocks until the server answers PING or a stop comes, and the client returned also serves
      // the next heartbeat wait. The subscription object is kept, and receive is called on it
      // again after the pause.
      heartbeat_client = maintain_redis_connection(heartbeat_client, redis_flag, 0, "", sleeper,
                                                   console, stop);
      sleeper.sleep_for(program::kResubscribePause, stop);
      continue;
    }
    if (!gate.message_arrived(sleeper, stop)) return;
    auto outcome = pipeline.process(message.value());
    if (!outcome) Logger::stop_program(1, "Input recording failed: " + outcome.error().text);
    // A skipped message gives the engine nothing to answer, so the loop goes straight to the next
    // receive.
    if (outcome.value() != MessageOutcome::Processed) continue;
    heartbeat_client = check_active_key(heartbeat_client, redis_flag, kHeartbeatKey, sleeper,
                                        console, stop)
                           .first;
  }
}

int run(int argc, char** argv) {
  // Console lines are read by supervisors and tests through pipes: let each
  // one out as soon as it is written.
  std::cout << std::unitbuf;
  Logger::Intialization("Featrix.txt", 1, 1);
  Configuration::Intialization("config.json");

  auto& switches = SafeRedis::Switches();
  register_switches(switches);
  switches.parse_or_exit(argc, argv);
  auto& config = Configuration::Configuration;
  if (switches.get_bool(kSwitchNqos)) {
    Logger::InfoLogger.Println("Configuration set for NQoS use case");
    // Replaces the configured channels as a whole. This has to happen before apply_redis_flag and
    // settings_from, which both work from config.Channels.
    config.Channels = nqos_channels();
  }
  if (switches.get_bool(kSwitchVersion)) {
    std::cout << Logger::join_operands("Featrix Module Version: ", kVersion) << std::endl;
    return 0;
  }
  SafeRedis::Intialization(argc, argv);
  const std::string redis_flag = switches.get_string(kSwitchRedis);
  // The location rule is checked before anything subscribes or publishes.
  if (auto status = apply_redis_flag(redis_flag, config.Channels); !status) {
    Support::exit_with_message(1, status.error().text);
  }

  SafeRedis::RedisClient listener_client = make_client(redis_flag);
  std::jthread listener([listener_client] { SafeRedis::SubscribeRegister(listener_client); });

  SafeRedis::RedisClient globalR = make_client(redis_flag);
  BusOutbox outbox(globalR);
  ClockSeededNoise noise;
  Settings settings = settings_from(config);
  // The context holds references to outbox and noise, so these locals must outlive the pipeline;
  // being declared before it, they are destroyed after it.
  auto pipeline = Pipeline::create(settings, {outbox, Support::system_clock(),
                                              Support::real_sleeper(), noise, std::cout});
  if (!pipeline) Logger::stop_program(1, pipeline.error().text);

  StartGate gate;
  std::jthread subscriber([&, redis_flag](std::stop_token stop) {
    Logger::InfoLogger.Println("ifRecord", settings.Record);
    SafeRedis::RedisClient client = make_client(redis_flag);
    auto subscribed = client.subscribe(kSensorValuesChannel);
    if (!subscribed) {
      Logger::ErrorLogger.Println("Subscribing to", kSensorValuesChannel, "failed:",
                                  Logger::outside_text(subscribed.error().text));
    }
    // A failed subscribe is logged but does not end the task: the loop starts with a subscription
    // object for the same channel, and its receive errors go through the usual upkeep and pause.
    SafeRedis::Subscription subscription =
        subscribed ? subscribed.value() : SafeRedis::Subscription(client, kSensorValuesChannel);
    subscribe_open_source_slice(subscription, *pipeline.value(), gate, client, redis_flag,
                                Support::real_sleeper(), std::cout, stop);
  });

  gate.wait_for_data(Support::real_sleeper(), std::cout);
  // The process ends through the shutdown listener (or a signal).
  for (;;) Support::real_sleeper().sleep_for(program::kIdle);
}

}  // namespace Featrix
