// qvx-replay: publishes a CSV of readings, one line per feed period, to
// the intake's MQTT topic or Redis channel. Run from the agent root, it
// takes the importer settings and the feed rate from config/config.json;
// switches override them.

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "Configuration_Core/Configuration.h"
#include "Logging_Core/OutsideText.h"
#include "Publisher.h"
#include "Replay.h"

namespace {

constexpr const char* kUsage =
    "usage: qvx-replay [-rate <ms>] [-mqtt <host:port> [-topic <topic>]] [-redis <host:port> [-channel <name>]] "
    "<readings.csv>\n"
    "  Publishes one line of the CSV per period. Defaults come from config/config.json\n"
    "  (Importer and AI_general.AiFeedRate) when the working directory is an agent root.\n";

// Filled in layers by parse: the defaults here, then the configuration, then the switches, each
// overwriting the one before. The database number and the credentials have no switch, so they come
// from the configuration or keep their defaults.
struct Settings {
  bool redis = false;
  std::string address;
  std::string topic;  // MQTT topic or Redis channel
  std::string username;
  std::string password;
  int db = 0;
  long rate_ms = 1000;
  std::string file;
};

// Ends the process with code 2, which tells a bad command line from the code 1 of a failed run.
// Callers rely on it not returning and go on as if the input were good.
[[noreturn]] void usage_error(const std::string& text) {
  std::cerr << "qvx-replay: " << text << "\n" << kUsage;
  std::exit(2);
}

// An endpoint left empty in the configuration means this machine.
std::string host_port(std::string host, const std::string& port) {
  if (host.empty()) host = "127.0.0.1";
  return host + ":" + port;
}

// The database number of InputRedis.DB, written as "2" or "DB2"; else 0.
int database_number(std::string text) {
  // The search restarts after each removal and each pass shortens the text, so the loop ends.
  // "DB2" becomes "2".
  for (auto p = text.find("DB"); p != std::string::npos; p = text.find("DB")) text.erase(p, 2);
  int db = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), db);
  // The whole remaining text must be a number of 0 or more: "2" gives 2, while "2x", "-1" and
  // empty text give 0.
  return (ec == std::errc() && ptr == text.data() + text.size() && db >= 0) ? db : 0;
}

void defaults_from_configuration(Settings& s) {
  // Running outside an agent root is allowed: without a configuration file the settings stay as
  // they were, and the switches must supply at least the topic or channel.
  if (!std::filesystem::exists("config/config.json") && !std::filesystem::exists("../config/config.json")) return;
  Configuration::Intialization("config.json");
  const auto& c = Configuration::Configuration;
  // A feed rate of 0 or less is ignored and the 1000 ms default stays.
  if (c.AI_general.AiFeedRate > 0) s.rate_ms = c.AI_general.AiFeedRate;
  const auto& type = c.Importer.Type;
  // Any other importer type, an unknown one included, takes the MQTT settings.
  if (type == "redis" || type == "serialredis") {
    const auto& r = c.Importer.InputRedis;
    s.redis = true;
    s.address = host_port(r.Endpoint, r.Port);
    s.topic = r.topic;
    s.username = r.Username;
    s.password = r.Password;
    s.db = database_number(r.DB);
  } else {
    const auto& m = c.Importer.InputMQTT;
    s.address = host_port(m.Endpoint, m.Port.empty() ? "1883" : m.Port);
    s.topic = m.topic;
    s.username = m.Username;
    s.password = m.Password;
  }
}

// Returns only settings with a file and a topic or channel; anything less ends in usage_error, and
// a help switch ends the program with code 0.
Settings parse(int argc, char** argv) {
  Settings s;
  s.address = "127.0.0.1:1883";
  // Must run before the switch loop, or the configuration would overwrite what the user typed.
  defaults_from_configuration(s);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argument and moves i past it, so the loop does not see the value again as a
    // file name or a switch. Call it once per switch.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "-h" || arg == "-help" || arg == "--help") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg == "-rate") {
      const std::string text = value();
      long ms = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
      // The pointer test refuses trailing text such as "100ms". A period below 1 ms would leave
      // the feed without pacing.
      if (ec != std::errc() || ptr != text.data() + text.size() || ms < 1) usage_error("-rate takes milliseconds (>= 1)");
      s.rate_ms = ms;
    } else if (arg == "-mqtt") {
      // The last of -mqtt and -redis on the command line decides both the kind of server and the
      // address.
      s.redis = false;
      s.address = value();
    } else if (arg == "-redis") {
      s.redis = true;
      s.address = value();
    } else if (arg == "-topic" || arg == "-channel") {
      s.topic = value();
    } else if (!arg.empty() && arg[0] == '-') {
      usage_error("unknown switch " + Logger::outside_text(arg));
    } else if (s.file.empty()) {
      s.file = arg;
    } else {
      usage_error("one CSV file only");
    }
  }
  // Checked after the loop because switches and the file may come in any order.
  if (s.file.empty()) usage_error("no CSV file given");
  if (s.topic.empty()) usage_error(s.redis ? "no Redis channel (-channel)" : "no MQTT topic (-topic)");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings s = parse(argc, argv);
  // Opened in binary so that bytes arrive as stored; LineSource handles CR LF itself.
  std::ifstream in(s.file, std::ios::binary);
  if (!in) {
    std::cerr << "qvx-replay: cannot open " << Logger::outside_text(s.file) << "\n";
    return 1;
  }

  std::unique_ptr<Replay::Publisher> publisher;
  if (s.redis) {
    publisher = std::make_unique<Replay::RedisPublisher>(s.address, s.topic, s.db, s.username, s.password);
  } else {
    auto mqtt = std::make_unique<Replay::MqttPublisher>(s.address, s.topic, s.username, s.password);
    // connect is not part of the Publisher interface, so it has to be called before the pointer is
    // moved into the base type. A broker that cannot be reached at the start ends the run before
    // any line is read.
    if (auto connected = mqtt->connect(); !connected) {
      std::cerr << "qvx-replay: " << connected.error().text << "\n";
      return 1;
    }
    publisher = std::move(mqtt);
  }
  std::cout << "Replaying " << Logger::outside_text(s.file) << " to " << (s.redis ? "Redis " : "MQTT ")
            << Logger::outside_text(s.address) << (s.redis ? " channel " : " topic ")
            << Logger::outside_text(s.topic) << ", one line every " << s.rate_ms << " ms" << std::endl;

  // No stop token is passed, and the default one never asks to stop, so the replay runs to the end
  // of the input.
  auto counts = Replay::replay(in, std::chrono::milliseconds(s.rate_ms), *publisher, Support::system_clock(),
                               Support::real_sleeper(),
                               [](const std::string& problem) { std::cerr << "qvx-replay: " << problem << "\n"; });
  if (!counts) {
    std::cerr << "qvx-replay: " << Logger::outside_text(s.file) << ": " << counts.error().text << "\n";
    return 1;
  }
  const auto& c = counts.value();
  std::cout << "Replayed " << c.lines << " lines: " << c.published << " published, " << c.dropped_lines
            << " lines and " << c.dropped_values << " values dropped, " << c.failed << " not taken by the server"
            << std::endl;
  // Dropped lines and values are reported but leave the exit code at 0; only payloads the server
  // did not take make it 1.
  return c.failed == 0 ? 0 : 1;
}
