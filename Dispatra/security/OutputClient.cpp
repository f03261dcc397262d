#include "OutputClient.h"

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

bool lost_connection(const Support::Error& error) {
  return error.kind == Support::Error::Kind::Failure || error.kind == Support::Error::Kind::Timeout;
}

OutputClient::OutputClient(SafeRedis::RedisClient client, Stop stop, Support::Clock* clock,
                           Support::Sleeper* sleeper)
    : client_(std::move(client)),
      stop_(std::move(stop)),
      clock_(clock),
      sleeper_(sleeper),
      state_(std::make_shared<State>()) {
  if (!stop_) stop_ = [](const std::string& error) { Logger::stop_program(1, error); };
}

Support::Status OutputClient::retried(const std::function<Support::Status()>& command) const {
  auto answered = [this](Support::Status done) {
    if (state_->outage.exchange(false)) {
      Logger::InfoLogger.Print("The output server " + client_.address() + " answers again");
    }
    return done;
  };
  Support::Status st = command();
  if (st) return answered(std::move(st));
  if (!lost_connection(st.error())) {
    if (st.error().kind != Support::Error::Kind::Refused) return st;
    // The client layer drops a connection that failed on I/O itself; a
    // refusal leaves it open, so drop it here to make the second try a
    // fresh one.
    client_.disconnect();
    return command();
  }
  if (!state_->outage.exchange(true)) {
    Logger::WarningLogger.Print("Lost the output server " + client_.address() + " (" + st.error().text +
                                "): trying again every " + std::to_string(kRetryStep.count()) +
                                " s for up to " + std::to_string(kRetryBound.count()) + " s");
  }
  const auto deadline = clock_->steady_now() + kRetryBound;
  while (lost_connection(st.error()) && clock_->steady_now() < deadline) {
    // A connection that failed mid-reply may still be open; never reuse it.
    client_.disconnect();
    sleeper_->sleep_for(kRetryStep);
    st = command();
    if (st) return answered(std::move(st));
  }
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
