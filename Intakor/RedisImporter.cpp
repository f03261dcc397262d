/*
 * Receives messages from one channel and passes each to the handler on this same thread, so the
 * next receive waits until the handler returns. Before every receive the connection is checked,
 * and a false answer there ends the run. Failures are logged and retried rather than returned.
 */
#include "RedisImporter.h"

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"

namespace Intakor {

using namespace std::chrono_literals;

void sub_redis(const RedisTarget& target, const std::string& topic_name,
               const PayloadHandler& handler, Support::Sleeper& sleeper, std::stop_token stop) {
  // The server is asked to AUTH only with a password; a lone user name would
  // otherwise go unused without a word.
  if (!target.username.empty() && target.password.empty()) {
    Logger::WarningLogger.Print("Redis importer: user name \"" +
                                Logger::outside_text(target.username) +
                                "\" is ignored without a password; connecting without AUTH");
  }
  SafeRedis::RedisClient client = connect_redis(target);
  SafeRedis::Subscription subscription(client, topic_name);
  bool last_failed = false;
  while (!stop.stop_requested()) {
    if (!maintain_redis_connection(client, target, sleeper, stop)) return;
    auto message = stop.stop_possible() ? subscription.receive(stop) : subscription.receive();
    // Tested before the result, so a receive ended by stop is not logged as an error; a message
    // arriving at that moment is not handed on.
    if (stop.stop_requested()) return;
    if (!message.ok()) {
      Logger::ErrorLogger.Println("Error: ", Logger::outside_text(message.error().text));
      // The first error retries without a pause; each further one in a row waits 5 s.
      if (last_failed && !sleeper.sleep_for(5s, stop)) return;
      last_failed = true;
      continue;
    }
    last_failed = false;
    handler(message.value());
  }
}

}  // namespace Intakor
