// Stand-in for three outside programs that feed the security use case of
// the output program: the security-event detector (Normara), the sensors
// program (Sensors) and the remote-device reporter (Network_Devices).
//
// Given a file (the first argument), each publishes the messages of that
// file, one message a line (blank lines and lines starting with "#"
// skipped), on its channel of the output server, and ends:
// - Normara: plain channel name, each message enciphered as the bus
//   wrapper does (in plain when -crypto is the pass-through value);
// - Sensors and Network_Devices: plain name and message.
// The program's name picks the channel (built as lib/Normara, lib/Sensors
// and lib/NetworkDevices from this one source).
//
// Started with no file, as the security edition's launcher starts lib/Normara
// and lib/Sensors (in the agent root, with -security and maybe -network or
// -console), each does the least the use case needs and stays running until
// it is stopped:
// - Normara waits (up to 10 minutes) for the output program to subscribe,
//   then publishes the events of samples/events.jsonl, one a second;
// - Sensors publishes the device's own readings on SensorValues every
//   AI_general.AiFeedRate ms, as the intake does for the feature shaping:
//   one number list per configured channel whose name is one of the
//   learning engine's built-in security channels, under its SensID (see
//   DeviceReadings.h).
//
// Switches: -redis=<host:port> (default 127.0.0.1:5005: the output server),
// -QVX_API_KEY (else the key of config/config.json under the working
// directory) and -crypto as for every program, -security (on unless
// -security=false: the device id, and so the bus key, of the security use
// case), -interval_ms (pause between messages), -repeat (times through the
// file, default 1), -wait_subscribers (wait up to this many seconds for a
// subscriber before the first message, default 0); -network, -console and
// -console.port are accepted and ignored.
//
// Exit status: 0 when every message was published, 1 when the file cannot
// be read or a publish failed, 2 on bad switches.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Configuration_Core/Configuration.h"
#include "DeviceReadings.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "Support_Core/JsonWriter.h"

namespace {

// A message file is small; one beyond this is not one.
constexpr std::uintmax_t kMaxFileBytes = 16u * 1024u * 1024u;
constexpr std::int64_t kMaxRepeat = 1000000;
// As the launcher starts it: the events file under the agent root, how long
// the detector waits for the output program, and its pace.
constexpr const char* kSampleEvents = "samples/events.jsonl";
constexpr auto kLauncherWait = std::chrono::minutes(10);
constexpr auto kEventPause = std::chrono::seconds(1);
// The feed period of the readings, clamped to this range.
constexpr std::int64_t kMinPeriodMs = 100;
constexpr std::int64_t kMaxPeriodMs = 3600000;
constexpr const char* kSensorValues = "SensorValues";

std::string channel_of(const std::string& program) {
  const std::string name = std::filesystem::path(program).filename().string();
  if (name == "Normara") return "Normara";
  if (name == "Sensors") return "Sensors";
  return "Network_Devices";
}

std::optional<std::vector<std::string>> read_messages(const std::string& file, const std::string& channel) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxFileBytes) {
    std::cerr << channel << " stand-in: cannot read " << file << (ec ? ": " + ec.message() : ": too large")
              << std::endl;
    return std::nullopt;
  }
  std::vector<std::string> messages;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    messages.push_back(line);
  }
  return messages;
}

// Waits until `channel` has a subscriber on the server, or `deadline`.
bool wait_for_subscriber(SafeRedis::RedisClient& client, const std::string& channel,
                         std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto n = client.command({"PUBSUB", "NUMSUB", channel});
    if (n && n.value().elements.size() == 2 && n.value().elements[1].integer > 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool publish(SafeRedis::RedisClient& client, const std::string& channel, const std::string& message) {
  std::string payload = message;
  if (channel == "Normara" && !SafeRedis::pass_through()) {
    payload = SafeRedis::Custom_encrypt(SafeRedis::bus_key(), payload);
  }
  if (auto sent = client.publish(channel, payload); !sent) {
    std::cerr << channel << " stand-in: " << sent.error().text << std::endl;
    return false;
  }
  return true;
}

[[noreturn]] void stay_running() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The event detector as the launcher starts it.
int run_detector(SafeRedis::RedisClient& client) {
  auto messages = read_messages(kSampleEvents, "Normara");
  if (!messages) return 1;
  std::cout << "Normara stand-in: waiting for the output program to subscribe to Normara" << std::endl;
  if (!wait_for_subscriber(client, "Normara", std::chrono::steady_clock::now() + kLauncherWait)) {
    std::cout << "Normara stand-in: nobody subscribed to Normara; publishing anyway" << std::endl;
  }
  std::size_t sent = 0;
  for (const auto& m : *messages) {
    if (publish(client, "Normara", m)) ++sent;
    std::this_thread::sleep_for(kEventPause);
  }
  std::cout << "Normara stand-in: published " << sent << " of " << messages->size() << " events of "
            << kSampleEvents << "; stays running" << std::endl;
  stay_running();
}

// The sensors program as the launcher starts it.
int run_sensors(SafeRedis::RedisClient& client) {
  Configuration::Configuration.Read_config_file("config.json");
  const auto& config = Configuration::Configuration;
  StandIn::DeviceReadings readings;
  std::vector<std::pair<std::string, std::string>> channels;  // SensID text, channel name
  for (const auto& c : config.Channels) {
    if (readings.value(c.ChanName)) channels.emplace_back(std::to_string(c.SensID), c.ChanName);
  }
  if (channels.empty()) {
    std::cerr << "Sensors stand-in: config/config.json names none of the security channels (security_0 .. "
                 "security_13, monitoring_14 .. monitoring_19)"
              << std::endl;
    return 1;
  }
  const auto period =
      std::chrono::milliseconds(std::clamp<std::int64_t>(config.AI_general.AiFeedRate, kMinPeriodMs, kMaxPeriodMs));
  std::cout << "Sensors stand-in: publishing the device's readings of " << channels.size()
            << " channels on SensorValues every " << period.count() << " ms" << std::endl;
  bool failing = false;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    readings.take(std::chrono::steady_clock::now());
    Support::JsonWriter w;
    w.begin_object();
    for (const auto& [id, name] : channels) w.key(id).begin_array().number(*readings.value(name)).end_array();
    w.end_object();
    auto text = w.finish();
    auto sent = text ? client.publish(kSensorValues, text.value()) : Support::Result<long long>(text.error());
    if (!sent && !failing) std::cerr << "Sensors stand-in: " << sent.error().text << " (retrying)" << std::endl;
    if (sent && failing) std::cerr << "Sensors stand-in: publishing again" << std::endl;
    failing = !sent;
    next += period;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string channel = channel_of(argc > 0 ? argv[0] : "");
  auto& s = SafeRedis::Switches();
  s.add_string("redis", "127.0.0.1:5005", "Redis address host:port of the output server");
  s.add_int("interval_ms", 0, "pause between messages");
  s.add_int("repeat", 1, "times through the file");
  s.add_int("wait_subscribers", 0, "seconds to wait for a subscriber before the first message");
  s.add_bool("network", false, "accepted and ignored (the launcher passes it)");
  s.add_bool("console", false, "accepted and ignored (the launcher passes it)");
  s.add_string("console.port", "", "accepted and ignored (the launcher passes it)");
  (void)s.set(SafeRedis::kSwitchSecurity, "true");
  s.parse_or_exit(argc, argv);
  const std::vector<std::string> files = s.remaining();
  const std::int64_t repeat = s.get_int("repeat");
  const bool for_launcher = files.empty() && channel != "Network_Devices";
  if (!for_launcher && (files.size() != 1 || repeat < 1 || repeat > kMaxRepeat)) {
    std::cerr << channel << " stand-in: give one message file, and -repeat 1.." << kMaxRepeat << std::endl;
    return 2;
  }
  std::vector<std::string> messages;
  if (!for_launcher) {
    auto read = read_messages(files[0], channel);
    if (!read) return 1;
    messages = std::move(*read);
  }
  const std::string passed = s.get_string(SafeRedis::kSwitchApiKey);
  SafeRedis::set_process_values(s.get_string(SafeRedis::kSwitchCrypto), SafeRedis::deviceMAC(),
                                passed.empty() ? SafeRedis::get_api_key() : passed);

  SafeRedis::RedisClient client(s.get_string("redis"));
  if (for_launcher) return channel == "Normara" ? run_detector(client) : run_sensors(client);
  (void)wait_for_subscriber(client, channel,
                            std::chrono::steady_clock::now() +
                                std::chrono::seconds(std::clamp<std::int64_t>(s.get_int("wait_subscribers"), 0, 3600)));
  const auto pause = std::chrono::milliseconds(std::max<std::int64_t>(0, s.get_int("interval_ms")));
  int status = 0;
  for (std::int64_t round = 0; round < repeat; ++round) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (!publish(client, channel, messages[i])) {
        status = 1;
      } else {
        std::cout << "Published message " << (i + 1) << " on " << channel << std::endl;
      }
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  }
  return status;
}
