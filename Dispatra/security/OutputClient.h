#pragma once
// The output client pubsub_redis: the one Redis client of the security use
// case, at Outlane.OutputLocation. Every message of the use case leaves
// through it, and its keys and inbound channels are read through it. Any
// task may use it at any time (the client layer serialises commands on one
// shared connection, and subscriptions get connections of their own).
//
// A command whose failure would end the process is retried first, so a
// restart of the output server does not stop security monitoring:
// - a lost connection (a refused dial, a dropped connection, a time-out, a
//   server that is still loading) is tried again every kRetryStep on a
//   fresh connection; the tries all told, the first one included, end
//   within kRetryBound, the client's own time-out: each try's dial, writes
//   and reads are cut to what is left of it (SafeRedis::CommandDeadline);
// - an error reply (a refusal: the server answered) gets one more try on a
//   fresh connection (a server that lost its state, or wants AUTH again),
//   and is then the caller's to judge: a bad value, not a lost connection.
// A server that stops answering (paused, swamped) is a lost connection
// after kOutputCommandTimeout without an answer, and warned about then.
// A command tried again after a time-out may have been done by the server
// already: a publish so retried may reach the subscribers twice.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "SafeRedis_Core/RedisClient.h"
#include "Support_Core/Clock.h"
#include "Support_Core/Result.h"

namespace Dispatra {

// Optional password of the output server, from the environment (empty: no
// AUTH). Never logged.
inline constexpr const char* kOutputPasswordVariable = "QVX_OUTPUT_PASSWORD";

// The pause between two tries after a lost connection, and how long a
// command is tried before its failure stands (the client's time-out).
inline constexpr std::chrono::seconds kRetryStep{1};
inline constexpr std::chrono::seconds kRetryBound{60};
// The dial, write and read time-out of one command of the output server:
// a server on the same network answers within milliseconds, and a silent
// one is so noticed, and tried again, well within kRetryBound.
inline constexpr std::chrono::seconds kOutputCommandTimeout{5};

// The pace and bound of retried() (tests shorten them).
struct RetryRule {
  std::chrono::milliseconds step{kRetryStep};
  std::chrono::milliseconds bound{kRetryBound};
};

// The client options of the output server: database 0, dial, read and
// write time-outs of kOutputCommandTimeout, AUTH with `password` on every
// connection and reconnection (subscriptions included) when it is not
// empty.
SafeRedis::RedisOptions output_options(std::string password);

// The password in kOutputPasswordVariable, or "".
std::string output_password_from_environment();

// True when `error` is a lost connection (worth trying again), false for a
// refusal of the server (kind Refused) or a missing key.
bool lost_connection(const Support::Error& error);

class OutputClient {
 public:
  // Called with the error text when a command that must not fail failed
  // for good; it ends the process (Logger::stop_program) unless a test
  // gives one that records.
  using Stop = std::function<void(const std::string& error)>;

  // `clock` (its steady time) and `sleeper` pace the retries.
  explicit OutputClient(SafeRedis::RedisClient client, Stop stop = {},
                        Support::Clock* clock = &Support::system_clock(),
                        Support::Sleeper* sleeper = &Support::real_sleeper(), RetryRule rule = {});

  const SafeRedis::RedisClient& client() const { return client_; }

  // PUBLISH `message` on `channel` in plain, through retried(). The error:
  // the last failure.
  Support::Status publish(const std::string& message, const std::string& channel) const;

  // publish(), and on its error the stop function with the client's error.
  void publishData(const std::string& message, const std::string& channel) const;

  // Runs `command`, and again as the rules above say; the last outcome is
  // returned. Every retry runs on a fresh connection. The first lost
  // connection of an outage is warned about, and its end too.
  Support::Status retried(const std::function<Support::Status()>& command) const;

  // Runs `command` once, within the bound of retried(), for a read whose
  // failure the caller takes as "nothing to read": a lost connection is
  // warned about and an answer ends the outage as in retried().
  Support::Status once(const std::function<Support::Status()>& command) const;

  // Hands `error` to the stop function.
  void stop(const std::string& error) const;

 private:
  struct State;
  // `command` under a deadline at `end` (of clock_'s steady time).
  Support::Status attempt(const std::function<Support::Status()>& command,
                          std::chrono::steady_clock::time_point end) const;
  Support::Status answered(Support::Status done) const;
  void warn_lost(const Support::Error& error, bool retrying) const;

  SafeRedis::RedisClient client_;
  Stop stop_;
  Support::Clock* clock_;
  Support::Sleeper* sleeper_;
  RetryRule rule_;
  std::shared_ptr<State> state_;
};

}  // namespace Dispatra
