/*
 * Receives one channel's messages on a background thread into a list that the test thread reads.
 * The subscription is opened before the thread starts, and the list is shared under mutex_, with
 * readers getting copies or an index.
 */
#include "support/BusListener.h"

#include "support/TempDir.h"

namespace TestSupport {

namespace {

// A failed open is not reported: the receive loop dials again.
SafeRedis::Subscription open(const SafeRedis::RedisClient& client, const std::string& channel,
                             BusListener::Coding coding) {
  if (coding == BusListener::Coding::Wrapper) {
    auto sub = SafeRedis::Subscribe(client, channel, SafeRedis::Custom_decrypt);
    (void)sub.open();
    return sub;
  }
  SafeRedis::Subscription sub(client, channel);
  (void)sub.open();
  return sub;
}

}  // namespace

// The thread uses the other members, so they must be initialised before it, which their
// declaration order ensures.
BusListener::BusListener(const SafeRedis::RedisClient& client, const std::string& channel,
                         Coding coding)
    : subscription_(open(client, channel, coding)),
      coding_(coding),
      thread_([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
          auto got = coding_ == Coding::Wrapper
                         ? SafeRedis::Subscriber(subscription_, SafeRedis::Custom_decrypt, stop)
                         : subscription_.receive(stop);
          if (got) {
            // Locked only once a message is there, so a waiting receive never blocks the readers.
            std::lock_guard lock(mutex_);
            messages_.push_back(std::move(got.value()));
          } else if (!stop.stop_requested()) {
            // A dropped or refused connection: the next receive dials again.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }
      }) {}

std::vector<std::string> BusListener::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::size_t BusListener::count() const {
  std::lock_guard lock(mutex_);
  return messages_.size();
}

// `match` runs with mutex_ held, so it must not call messages() or count(). Passing an earlier
// count() as `from` skips what had arrived by then.
long BusListener::wait_for(const std::function<bool(const std::string&)>& match, std::size_t from,
                           std::chrono::milliseconds timeout) const {
  long found = -1;
  TestSupport::wait_for(
      [&] {
        std::lock_guard lock(mutex_);
        for (std::size_t i = from; i < messages_.size(); ++i) {
          if (match(messages_[i])) {
            found = static_cast<long>(i);
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

}  // namespace TestSupport
