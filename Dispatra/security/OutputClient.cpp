#include "OutputClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>

#include "Logging_Core/Logger.h"
#include "Logging_Core/Stop.h"

namespace Dispatra {

struct OutputClient::State {
  // An outage was warned about and has not been seen to end.
  std::atomic<bool> outage{false};
};

SafeRedis::RedisOptions output_options(std::string password) {
  SafeRedis::RedisOptions o;
  o.dial_timeout = kOutputCommandTimeout;
  o.read_timeout = kOutputCommandTimeout;
  o.write_timeout = kOutputCommandTimeout;
  o.db = 0;
  o.password = std::move(password);
  return o;
}

std::string output_password_from_environment() {
  const char* v = std::getenv(kOutputPasswordVariable);
  return v == nullptr ? std::string() : std::string(v);
}

bool lost_connection(const Support::Error& error) {
  return error.kind == Support::Error::Kind::Failure || error.kind == Support::Error::Kind::Timeout;
}

OutputClient::OutputClient(SafeRedis::RedisClient client, Stop stop, Support::Clock* clock,
                           Support::Sleeper* sleeper, RetryRule rule)
    : client_(std::move(client)),
      stop_(std::move(stop)),
      clock_(clock),
      sleeper_(sleeper),
      rule_(rule),
      state_(std::make_shared<State>()) {
  if (!stop_) stop_ = [](const std::string& error) { Logger::stop_program(1, error); };
}

Support::Status OutputClient::attempt(const std::function<Support::Status()>& command,
                                      std::chrono::steady_clock::time_point end) const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_->steady_now());
  const SafeRedis::CommandDeadline deadline(std::max(left, std::chrono::milliseconds(0)));
  return command();
}

Support::Status OutputClient::answered(Support::Status done) const {
  if (state_->outage.exchange(false)) {
    Logger::InfoLogger.Print("The output server " + client_.address() + " answers again");
  }
  return done;
}

namespace output_client {
namespace {

// "1 s", "250 ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace
}  // namespace output_client

void OutputClient::warn_lost(const Support::Error& error, bool retrying) const {
  if (state_->outage.exchange(true)) return;
  std::string line = "Lost the output server " + client_.address() + " (" + error.text + ")";
  if (retrying) {
    line += ": trying again every " + output_client::duration_text(rule_.step) + " for up to " +
            output_client::duration_text(rule_.bound);
  }
  Logger::WarningLogger.Print(line);
}

Support::Status OutputClient::retried(const std::function<Support::Status()>& command) const {
  // The bound holds from the first try on: a server that stops answering
  // costs the first try its time-out, which the later ones make up for.
  const auto end = clock_->steady_now() + rule_.bound;
  Support::Status st = attempt(command, end);
  if (st) return answered(std::move(st));
  if (!lost_connection(st.error())) {
    if (st.error().kind != Support::Error::Kind::Refused) return st;
    // The client layer drops a connection that failed on I/O itself; a
    // refusal leaves it open, so drop it here to make the second try a
    // fresh one.
    client_.disconnect();
    return attempt(command, end);
  }
  warn_lost(st.error(), true);
  // A try is begun only with a step's time left after its pause.
  while (lost_connection(st.error()) && clock_->steady_now() + rule_.step < end) {
    // A connection that failed mid-reply may still be open; never reuse it.
    client_.disconnect();
    sleeper_->sleep_for(rule_.step);
    st = attempt(command, end);
    if (st) return answered(std::move(st));
  }
  return st;
}

Support::Status OutputClient::once(const std::function<Support::Status()>& command) const {
  Support::Status st = attempt(command, clock_->steady_now() + rule_.bound);
  if (st) return answered(std::move(st));
  if (lost_connection(st.error())) warn_lost(st.error(), false);
  return st;
}

Support::Status OutputClient::publish(const std::string& message, const std::string& channel) const {
  return retried([&]() -> Support::Status {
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
