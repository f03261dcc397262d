// A small program of the agent's bus for the two-process tests. It starts
// like every module (switches, device id, API key from config/config.json or
// the QVX_API_KEY switch, bus key) and then plays one role:
//   bus_peer [switches] publish <address> <channel> <payload-hex>
//   bus_peer [switches] receive <address> <channel> <count>
//       prints "subscribed", then each payload in hex, one per line
//   bus_peer [switches] set <address> <key> <value-hex>
//   bus_peer [switches] get <address> <key>     prints the value in hex
//   bus_peer [switches] listen <address>        runs the shutdown listener
// Exit status 0 on success, 1 on a receive or read error, 64 on bad usage.

#include <iostream>
#include <string>

#include "Hex.h"
#include "SafeRedis_Core/SafeRedis.h"

namespace {

int usage() {
  std::cerr << "usage: bus_peer [switches] publish|receive|set|get|listen <address> ...\n";
  return 64;
}

}  // namespace

int main() {
  using namespace SafeRedis;
  using BusTestHelpers::from_hex;
  using BusTestHelpers::to_hex;
  Intialization();  // from the process's own arguments, as modules may do
  const auto& rest = Switches().remaining();
  if (rest.size() < 2) return usage();
  const std::string& mode = rest[0];
  RedisClient client(rest[1]);

  if (mode == "publish" && rest.size() == 4) {
    Publish(client, rest[2], from_hex(rest[3]), Custom_encrypt);
    return 0;
  }
  if (mode == "set" && rest.size() == 4) {
    Set(client, rest[2], from_hex(rest[3]), 0, Custom_encrypt);
    return 0;
  }
  if (mode == "get" && rest.size() == 3) {
    auto v = Get(client, rest[2], Custom_decrypt);
    if (!v) {
      std::cout << "error " << v.error().text << std::endl;
      return 1;
    }
    std::cout << to_hex(v.value()) << std::endl;
    return 0;
  }
  if (mode == "receive" && rest.size() == 4) {
    Subscription sub = Subscribe(client, rest[2], Custom_decrypt);
    if (!sub.connected()) {
      std::cout << "error subscribe" << std::endl;
      return 1;
    }
    std::cout << "subscribed" << std::endl;
    const int count = std::stoi(rest[3]);
    for (int i = 0; i < count; ++i) {
      auto m = Subscriber(sub, Custom_decrypt, std::chrono::milliseconds(30000));
      if (!m) {
        std::cout << "error " << m.error().text << std::endl;
        return 1;
      }
      std::cout << to_hex(m.value()) << std::endl;
    }
    return 0;
  }
  if (mode == "listen" && rest.size() == 2) {
    SubscribeRegister(client);
  }
  return usage();
}
