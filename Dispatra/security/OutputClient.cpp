#include "OutputClient.h"

#include <chrono>
#include <cstdlib>

#include "Logging_Core/Stop.h"

namespace Dispatra {

SafeRedis::RedisOptions output_options(std::string password) {
  SafeRedis::RedisOptions o;
  o.dial_timeout = std::chrono::seconds(60);
  o.read_timeout = std::chrono::seconds(60);
  o.write_timeout = std::chrono::seconds(60);
  o.db = 0;
  o.password = std::move(password);
  return o;
}

std::string output_password_from_environment() {
  const char* v = std::getenv(kOutputPasswordVariable);
  return v == nullptr ? std::string() : std::string(v);
}

OutputClient::OutputClient(SafeRedis::RedisClient client, Stop stop)
    : client_(std::move(client)), stop_(std::move(stop)) {
  if (!stop_) stop_ = [](const std::string& error) { Logger::stop_program(1, error); };
}

Support::Status OutputClient::twice(const std::function<Support::Status()>& command) const {
  if (Support::Status first = command(); first) return first;
  // The client layer has already dropped a connection that failed on I/O;
  // an error reply (a server that lost its state, or wants AUTH again)
  // leaves it open, so drop it here to make the second try a fresh one.
  client_.disconnect();
  return command();
}

Support::Status OutputClient::publish(const std::string& message, const std::string& channel) const {
  return twice([&]() -> Support::Status {
    auto r = client_.publish(channel, message);
    if (!r) return r.error();
    return {};
  });
}

void OutputClient::publishData(const std::string& message, const std::string& channel) const {
  if (Support::Status st = publish(message, channel); !st) stop(st.error().text);
}

void OutputClient::stop(const std::string& error) const { stop_(error); }

}  // namespace Dispatra
