#pragma once
// The output client pubsub_redis: the one Redis client of the security use
// case, at Outlane.OutputLocation. Every message of the use case leaves
// through it, and its keys and inbound channels are read through it. Any
// task may use it at any time (the client layer serialises commands on one
// shared connection, and subscriptions get connections of their own).
//
// A command whose failure would end the process gets one more try on a
// fresh connection first, so a restart of the output server does not stop
// security monitoring until the next start of the program.

#include <functional>
#include <string>

#include "SafeRedis_Core/RedisClient.h"
#include "Support_Core/Result.h"

namespace Dispatra {

// Optional password of the output server, from the environment (empty: no
// AUTH). Never logged.
inline constexpr const char* kOutputPasswordVariable = "QVX_OUTPUT_PASSWORD";

// The client options of the output server: database 0, dial, read and
// write time-outs of 60 s, AUTH with `password` on every connection and
// reconnection (subscriptions included) when it is not empty.
SafeRedis::RedisOptions output_options(std::string password);

// The password in kOutputPasswordVariable, or "".
std::string output_password_from_environment();

class OutputClient {
 public:
  // Called with the error text when a command that must not fail failed
  // twice; it ends the process (Logger::stop_program) unless a test gives
  // one that records.
  using Stop = std::function<void(const std::string& error)>;

  explicit OutputClient(SafeRedis::RedisClient client, Stop stop = {});

  const SafeRedis::RedisClient& client() const { return client_; }

  // PUBLISH `message` on `channel` in plain; a failure is tried once more
  // on a fresh connection. The error: both tries failed.
  Support::Status publish(const std::string& message, const std::string& channel) const;

  // publish(), and on its error the stop function with the client's error.
  void publishData(const std::string& message, const std::string& channel) const;

  // Runs `command`; when it fails, drops the connection and runs it once
  // more. The second outcome is returned.
  Support::Status twice(const std::function<Support::Status()>& command) const;

  // Hands `error` to the stop function.
  void stop(const std::string& error) const;

 private:
  SafeRedis::RedisClient client_;
  Stop stop_;
};

}  // namespace Dispatra
