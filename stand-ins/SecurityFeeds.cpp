// Stand-in for three outside programs that feed the security use case of
// the output program: the security-event detector (Normara), the sensors
// program (Sensors) and the remote-device reporter (Network_Devices). Each
// publishes the messages of a file, one message a line (blank lines and
// lines starting with "#" skipped), on its channel of the output server:
// - Normara: plain channel name, each message enciphered as the bus
//   wrapper does (in plain when -crypto is the pass-through value);
// - Sensors and Network_Devices: plain name and message.
// The program's name picks the channel (built as lib/Normara, lib/Sensors
// and lib/NetworkDevices from this one source).
//
// Switches: -redis=<host:port> (default 127.0.0.1:5005: the output server),
// -QVX_API_KEY (else the key of config/config.json under the working
// directory) and -crypto as for every program, -security (on unless
// -security=false: the device id, and so the bus key, of the security use
// case), -interval_ms (pause between messages), -repeat (times through the
// file, default 1), -wait_subscribers (wait up to this many seconds for a
// subscriber before the first message, default 0). The file is the first
// argument.
//
// Exit status: 0 when every message was published, 1 when the file cannot
// be read or a publish failed, 2 on bad switches.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "SafeRedis_Core/SafeRedis.h"

namespace {

// A message file is small; one beyond this is not one.
constexpr std::uintmax_t kMaxFileBytes = 16u * 1024u * 1024u;
constexpr std::int64_t kMaxRepeat = 1000000;

std::string channel_of(const std::string& program) {
  const std::string name = std::filesystem::path(program).filename().string();
  if (name == "Normara") return "Normara";
  if (name == "Sensors") return "Sensors";
  return "Network_Devices";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string channel = channel_of(argc > 0 ? argv[0] : "");
  auto& s = SafeRedis::Switches();
  s.add_string("redis", "127.0.0.1:5005", "Redis address host:port of the output server");
  s.add_int("interval_ms", 0, "pause between messages");
  s.add_int("repeat", 1, "times through the file");
  s.add_int("wait_subscribers", 0, "seconds to wait for a subscriber before the first message");
  (void)s.set(SafeRedis::kSwitchSecurity, "true");
  s.parse_or_exit(argc, argv);
  const std::vector<std::string> files = s.remaining();
  const std::int64_t repeat = s.get_int("repeat");
  if (files.size() != 1 || repeat < 1 || repeat > kMaxRepeat) {
    std::cerr << channel << " stand-in: give one message file, and -repeat 1.." << kMaxRepeat << std::endl;
    return 2;
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(files[0], ec);
  if (ec || size > kMaxFileBytes) {
    std::cerr << channel << " stand-in: cannot read " << files[0] << (ec ? ": " + ec.message() : ": too large")
              << std::endl;
    return 1;
  }
  std::vector<std::string> messages;
  {
    std::ifstream in(files[0]);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      messages.push_back(line);
    }
  }
  const std::string passed = s.get_string(SafeRedis::kSwitchApiKey);
  SafeRedis::set_process_values(s.get_string(SafeRedis::kSwitchCrypto), SafeRedis::deviceMAC(),
                                passed.empty() ? SafeRedis::get_api_key() : passed);

  SafeRedis::RedisClient client(s.get_string("redis"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::clamp<std::int64_t>(
                                                                s.get_int("wait_subscribers"), 0, 3600));
  for (;;) {
    auto n = client.command({"PUBSUB", "NUMSUB", channel});
    if (n && n.value().elements.size() == 2 && n.value().elements[1].integer > 0) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto pause = std::chrono::milliseconds(std::max<std::int64_t>(0, s.get_int("interval_ms")));
  int status = 0;
  for (std::int64_t round = 0; round < repeat; ++round) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      std::string payload = messages[i];
      if (channel == "Normara" && !SafeRedis::pass_through()) {
        payload = SafeRedis::Custom_encrypt(SafeRedis::bus_key(), payload);
      }
      if (auto sent = client.publish(channel, payload); !sent) {
        std::cerr << channel << " stand-in: " << sent.error().text << std::endl;
        status = 1;
      } else {
        std::cout << "Published message " << (i + 1) << " on " << channel << std::endl;
      }
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  }
  return status;
}
