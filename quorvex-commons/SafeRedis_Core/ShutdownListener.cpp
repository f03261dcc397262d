#include "SafeRedis_Core/ShutdownListener.h"

#include <chrono>
#include <iostream>

#include "Support_Core/Exit.h"

namespace SafeRedis {

void SubscribeRegister(RedisClient client, Support::Sleeper& sleeper) {
  constexpr auto kPause = std::chrono::seconds(3);
  Subscription subscription(client, kActivationChannel);
  (void)subscription.open();  // a failure shows up, and is retried, at the first receive
  for (;;) {
    auto received = subscription.receive();
    if (!received) {
      std::cout << received.error().text << std::endl;
    } else if (received.value() == kTerminateCommand) {
      Support::exit_with_message(2, kTerminateMessage);
    }
    sleeper.sleep_for(kPause);
  }
}

}  // namespace SafeRedis
