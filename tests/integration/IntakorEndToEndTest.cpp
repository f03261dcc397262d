// The built Intakor program in a temporary agent root, against a real
// mosquitto broker and a real redis-server standing in for the internal bus.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "SafeRedis_Core/RedisClient.h"
#include "support/MqttBroker.h"
#include "support/ProgramRunner.h"
#include "support/PtyPair.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

// Named as the file: the helpers of every file are file-local, under one
// name in each (kApiKey, config()), and a unity batch holds several files.
namespace intakor_end_to_end_scenario {
namespace {

using namespace std::chrono_literals;

const std::string kIntakor = std::string(QVX_BINARY_DIR) + "/lib/Intakor";

// How lib/Intakor runs: the agent root as working directory and the bus
// address in its environment.
TestSupport::ProgramRunner::Options intakor_options(const TestSupport::TempDir& root,
                                                    const std::string& bus_address) {
  TestSupport::ProgramRunner::Options options;
  options.cwd = root.path();
  options.set_env = {{"QVX_BUS_ADDRESS", bus_address}};
  return options;
}

std::string config(const std::string& type, int mqtt_port, int mode = 0,
                   const std::string& user = "", const std::string& password = "",
                   const std::string& redis_port = "0", int feed_rate = 200) {
  return R"({
  "General": {"APIkey": "test-key"},
  "AI_general": {"AiFeedRate": )" + std::to_string(feed_rate) + R"(},
  "Channels": [
    {"ChanName": "Temp", "SensID": 12, "SensName": "temp"},
    {"ChanName": "Press", "SensID": 13, "SensName": "press"}
  ],
  "Health_groups": [{"GroupID": 1, "RootCause": {"Enabled": false, "CycleTagName": "cyc"}}],
  "Importer": {
    "Type": ")" + type + R"(",
    "InputMQTT": {"Endpoint": "127.0.0.1", "Port": ")" + std::to_string(mqtt_port) +
         R"(", "Username": ")" + user + R"(", "Password": ")" + password + R"(", "topic": "plant/line1"},
    "InputRedis": {"Endpoint": "127.0.0.1", "Port": ")" + redis_port + R"(", "DB": "DB2", "Username": ")" +
         user + R"(", "Password": ")" + password + R"(", "topic": "plant"}
  },
  "Outlane": {"TessaryExporter": {"Mode": )" + std::to_string(mode) + R"(}}
})";
}

class IntakorEndToEnd : public ::testing::Test {
 protected:
  void start(const std::string& config_text) {
    root.write("config/config.json", config_text);
    auto sub = SafeRedis::RedisClient(bus.address()).subscribe("SensorValues");
    ASSERT_TRUE(sub.ok()) << sub.error().text;
    values.emplace(std::move(sub.value()));
    auto raw = SafeRedis::RedisClient(bus.address()).subscribe("Raw_Output");
    ASSERT_TRUE(raw.ok());
    raw_values.emplace(std::move(raw.value()));
    program.emplace(kIntakor, intakor_options(root, bus.address()));
  }
  // Publishes `payload` on the broker until `expected` arrives on
  // SensorValues; returns it, or on time-out the last message other than
  // "{}" (empty when there was none). A copy published again while an
  // earlier one was still on its way may arrive later, in the next step's
  // period, so other messages do not end the wait.
  std::string publish_until(const std::string& payload, const std::string& expected) {
    std::string last;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      broker.publish("plant/line1", payload);
      for (int i = 0; i < 5; ++i) {
        auto m = values->receive_for(200ms);
        if (!m.ok() || m.value() == "{}") continue;
        if (m.value() == expected) return expected;
        last = m.value();
      }
    }
    return last;
  }

  TestSupport::RedisServer bus;
  TestSupport::MqttBroker broker;
  TestSupport::TempDir root{"qvx-intakor"};
  std::optional<SafeRedis::Subscription> values;
  std::optional<SafeRedis::Subscription> raw_values;
  std::optional<TestSupport::ProgramRunner> program;  // last: ends first
};

TEST_F(IntakorEndToEnd, MqttPayloadReachesSensorValuesAveragedAndSurvivesBrokerRestart) {
  start(config("MQTT", broker.port()));
  // Two readings of one sensor in one period average to one value; the
  // sensor-name shape is re-keyed to the id; keys outside the whitelist go.
  EXPECT_EQ(publish_until(R"({"12":[{"T":100,"V":1},{"T":103,"V":2}],"99":[{"T":1,"V":5}]})",
                          R"({"12":[1.5]})"),
            R"({"12":[1.5]})");
  EXPECT_EQ(publish_until(R"({"press":[{"T":1,"V":0.25}]})", R"({"13":[0.25]})"),
            R"({"13":[0.25]})");

  // Readings beyond a 32-bit float (whose sum would overflow) are refused
  // alone, and named; the other sensors' readings go on.
  EXPECT_EQ(publish_until(R"({"12":[{"T":1,"V":1e308},{"T":2,"V":1e308}],"13":[{"T":1,"V":0.5}]})",
                          R"({"13":[0.5]})"),
            R"({"13":[0.5]})");
  EXPECT_TRUE(program->wait_for_output(
      "[WARNING]: Reading refused: member \"12\", record 0: V 1e+308 is beyond the range of a "
      "32-bit float (and 1 more in this payload); only such readings are dropped",
      10s))
      << program->output();

  broker.restart();
  EXPECT_EQ(publish_until(R"({"12":[{"T":1,"V":-3}]})", R"({"12":[-3]})"), R"({"12":[-3]})");

  // A payload cannot write a log line of its own.
  broker.publish("plant/line1", "bad\n[ERROR]: forged");
  EXPECT_TRUE(program->wait_for_output("Received data -  bad\\n[ERROR]: forged\n", 10s))
      << program->output();

  std::string out = program->output();
  EXPECT_EQ(out.find("\n[ERROR]: forged"), std::string::npos);
  EXPECT_NE(out.find("Importer type -  MQTT"), std::string::npos);
  EXPECT_NE(out.find("MQTT Connection Err: "), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(root.path() / "data/logs/quorvex_Intakor_log.txt"));
}

// The intake stopped (SIGSTOP) for 2 s while a sensor sends a reading every
// 200 ms: the readings of the stop wait on its connection and arrive
// together when it runs again. They go out one a message, as the periods
// they came in would have had them, not averaged into one message that
// would make the series jump. Reading k carries k under key 12 and k * k
// under key 13: a message holds reading k alone exactly when it carries
// k and k * k (a mean of several has a larger mean square).
TEST_F(IntakorEndToEnd, ReadingsThatWaitedThroughAStopGoOutOneAMessage) {
  start(config("MQTT", broker.port(), 0, "", "", "0", 100));
  auto reading = [](int k) {
    const std::string t = std::to_string(k);
    return R"({"12":[{"T":)" + t + R"(,"V":)" + t + R"(}],"13":[{"T":)" + t + R"(,"V":)" + std::to_string(k * k) +
           "}]}";
  };
  ASSERT_EQ(publish_until(reading(0), R"({"12":[0],"13":[0]})"), R"({"12":[0],"13":[0]})");
  constexpr int kReadings = 30;
  constexpr int kStopAt = 8;     // stopped before reading 8 is sent
  constexpr int kStopped = 10;   // readings sent while stopped
  std::jthread sensor([&] {
    const auto from = std::chrono::steady_clock::now();
    for (int k = 1; k <= kReadings; ++k) {
      if (k == kStopAt) program->signal(SIGSTOP);
      if (k == kStopAt + kStopped) program->signal(SIGCONT);
      std::this_thread::sleep_until(from + k * 200ms);
      broker.publish("plant/line1", reading(k));
    }
  });
  std::vector<int> alone;
  std::vector<std::string> merged;
  const auto until = std::chrono::steady_clock::now() + kReadings * 200ms + 5s;
  while (std::chrono::steady_clock::now() < until) {
    auto m = values->receive_for(200ms);
    if (!m.ok() || m.value() == "{}") continue;
    auto v = nlohmann::json::parse(m.value(), nullptr, false);
    if (!v.is_object() || !v.contains("12") || !v.contains("13")) {
      merged.push_back(m.value());
      continue;
    }
    const double k = v["12"][0].get<double>();
    if (k == std::floor(k) && v["13"][0].get<double>() == k * k) {
      alone.push_back(static_cast<int>(k));
    } else {
      merged.push_back(m.value());
    }
  }
  sensor.join();
  for (int k = kStopAt; k < kStopAt + kStopped; ++k) {
    EXPECT_NE(std::find(alone.begin(), alone.end(), k), alone.end())
        << "reading " << k << " sent during the stop; merged messages: " << testing::PrintToString(merged)
        << "\n" << program->output().substr(program->output().size() > 6000 ? program->output().size() - 6000 : 0);
  }
  EXPECT_TRUE(std::is_sorted(alone.begin(), alone.end())) << testing::PrintToString(alone);
  EXPECT_NE(program->output().find(" feed periods late: the readings queued meanwhile go out as one message a period"),
            std::string::npos);
}

TEST_F(IntakorEndToEnd, CredentialsAreUsedAndNeverLogged) {
  TestSupport::MqttBroker secured(TestSupport::MqttBroker::Options{{{"intake", "pa55-w0rd"}}});
  start(config("mqtt", secured.port(), 0, "intake", "pa55-w0rd"));
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (got.empty() && std::chrono::steady_clock::now() < deadline) {
    secured.publish("plant/line1", R"({"12":[{"T":1,"V":7}]})", "intake", "pa55-w0rd");
    for (int i = 0; i < 5 && got.empty(); ++i) {
      auto m = values->receive_for(200ms);
      if (m.ok() && m.value() != "{}") got = m.value();
    }
  }
  EXPECT_EQ(got, R"({"12":[7]})");
  EXPECT_EQ(program->output().find("pa55-w0rd"), std::string::npos);
  EXPECT_EQ(root.read("data/logs/quorvex_Intakor_log.txt").find("pa55-w0rd"), std::string::npos);
}

TEST_F(IntakorEndToEnd, RawModePublishesUnaveragedOnRawOutput) {
  start(config("MQTT", broker.port(), 1));
  std::string raw;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (raw.empty() && std::chrono::steady_clock::now() < deadline) {
    broker.publish("plant/line1", R"({"13":[],"12":[{"T":100,"V":1.5},{"T":50,"V":2}]})");
    auto m = raw_values->receive_for(500ms);
    if (m.ok()) raw = m.value();
  }
  EXPECT_EQ(raw, R"({"12":[{"t":100,"v":1.5},{"t":50,"v":2}],"13":null})");
  // Nothing is queued for averaging: only empty periods.
  for (int i = 0; i < 3; ++i) {
    auto m = values->receive_for(5s);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m.value(), "{}");
  }
}

TEST_F(IntakorEndToEnd, OpcMqttPublishesEmptyObjectsEveryPeriod) {
  start(config("opcmqtt", broker.port()));
  for (int i = 0; i < 3; ++i) {
    auto m = values->receive_for(10s);
    ASSERT_TRUE(m.ok()) << m.error().text;
    EXPECT_EQ(m.value(), "{}");
  }
  // The program holds none of the test's own connections: once the test
  // closes its subscription, the bus has no subscriber left.
  values.reset();
  EXPECT_TRUE(TestSupport::wait_for([&] { return bus.subscribers("SensorValues") == 0; }, 10s));
}

// Cycle-tag mode: serial lines and MQTT payloads feed one queue, and a
// message goes out only with every sensor and the cycle tag, a missing tag
// being filled in with its last value.
TEST_F(IntakorEndToEnd, SerialAndMqttInCycleTagMode) {
  TestSupport::PtyPair pty;
  std::string text = config("serialmqtt", broker.port());
  text.replace(text.find(R"("Enabled": false)"), 16, R"("Enabled": true)");
  text.replace(text.find(R"("Importer": {)"), 13,
               R"("Importer": {
    "InputSerial": {"Port": ")" + pty.a() + R"(", "BaudRate": 115200, "Parity": "none",
                    "DataBits": 8, "StopBits": 1, "ReadTimeoutMs": 2000},)");
  start(text);
  // Every message seen, in order.
  std::vector<std::string> seen;
  // Writes `line` until `expected` arrives (a line written twice may still
  // be averaged into a later period, so other messages do not end the wait).
  auto write_until = [&](const std::string& line, const std::string& expected) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      pty.write_b(line + "\n");
      auto m = values->receive_for(1s);
      if (!m.ok()) continue;
      seen.push_back(m.value());
      if (m.value() == expected) return true;
    }
    return false;
  };
  // Incomplete drains are never published; the first complete one is.
  const std::string first = R"({"12":[1],"13":[2],"cyc":[5]})";
  EXPECT_TRUE(write_until(R"({"12":[{"T":1,"V":1}],"13":[{"T":1,"V":2}],"cyc":[{"T":1,"V":5}]})",
                          first));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), first);
  // The tag missing from the line is filled in with its last value.
  EXPECT_TRUE(write_until(R"({"12":[{"T":2,"V":3}],"13":[{"T":2,"V":4}]})",
                          R"({"12":[3],"13":[4],"cyc":[5]})"));
  for (const auto& m : seen) {
    EXPECT_NE(m.find(R"("12":)"), std::string::npos) << m;
    EXPECT_NE(m.find(R"("13":)"), std::string::npos) << m;
    EXPECT_NE(m.find(R"("cyc":[5])"), std::string::npos) << m;
  }
  EXPECT_NE(program->output().find("Connected to serial port: " + pty.a()), std::string::npos);
}

// The Redis importer: a PUBLISH on the outside server's channel reaches
// SensorValues averaged; the connection logs in as the configured user of the
// server's access list and selects the configured database.
TEST_F(IntakorEndToEnd, RedisImporterWithAccessListUser) {
  TestSupport::RedisServer outside;
  ASSERT_EQ(outside.command({"ACL", "SETUSER", "intake", "on", ">pa55-w0rd", "~*", "&*", "+@all"}),
            "OK");
  start(config("Redis", broker.port(), 0, "intake", "pa55-w0rd", std::to_string(outside.port())));
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (got.empty() && std::chrono::steady_clock::now() < deadline) {
    outside.command({"PUBLISH", "plant", R"({"13":[{"T":1,"V":2},{"T":2,"V":3}]})"});
    for (int i = 0; i < 5 && got.empty(); ++i) {
      auto m = values->receive_for(200ms);
      if (m.ok() && m.value() != "{}") got = m.value();
    }
  }
  EXPECT_EQ(got, R"({"13":[2.5]})");
  std::string clients = outside.command({"CLIENT", "LIST"});
  EXPECT_NE(clients.find("db=2 "), std::string::npos) << clients;
  EXPECT_NE(clients.find("user=intake "), std::string::npos) << clients;
  EXPECT_EQ(program->output().find("pa55-w0rd"), std::string::npos);
}

TEST_F(IntakorEndToEnd, StartsThatEndTheProgram) {
  struct Case {
    std::string type;
    std::string mqtt_endpoint;
    int status;
    std::vector<std::string> lines;
    int feed_rate = 200;
  };
  const std::string port = std::to_string(broker.port());
  const std::vector<Case> cases = {
      {"off", "127.0.0.1", 0, {"[WARNING]: [-] Importer disabled from config."}},
      {"HTTP", "127.0.0.1", 1,
       {"[WARNING]: [-] Unsupported Importer type in config. Currently in config:  HTTP"}},
      {" mqtt", "127.0.0.1", 1,
       {"[ERROR]: Importer.Type \" mqtt\" names no importer (it takes mqtt, redis, serial, serialmqtt, "
        "serialredis, opcmqtt or off, in any case). No data source found. Please configure a data source in "
        "config.json and restart"}},
      {"sftp", "127.0.0.1", 1, {"No data source found."}},
      {"mqqt", "127.0.0.1", 1, {"[ERROR]: Importer.Type \"mqqt\" names no importer (it takes ", "No data source found."}},
      {"", "127.0.0.1", 1, {"[ERROR]: Importer.Type \"\" names no importer", "No data source found."}},
      // A feed period that would publish as fast as the bus takes it.
      {"mqtt", "127.0.0.1", 1,
       {"[ERROR]: AI_general.AiFeedRate is 0: the feed period must be at least 1 millisecond. "
        "Please correct it in config.json and restart\n"},
       0},
      {"mqtt", "127.0.0.1", 1, {"AI_general.AiFeedRate is -5: "}, -5},
      // A scheme the MQTT client does not know can never connect.
      {"mqtt", "http://127.0.0.1", 1,
       {"[WARNING]: Failed to connect to MQTT broker. Err:  ",
        "[ERROR]: [-] Invalid MQTT broker address in config (Importer.InputMQTT Endpoint and "
        "Port): broker address http://127.0.0.1:" + port + ": ",
        "Please correct it in config.json and restart\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("type '" + c.type + "', endpoint " + c.mqtt_endpoint);
    std::string text = config(c.type, broker.port(), 0, "", "", "0", c.feed_rate);
    text.replace(text.find(R"("Endpoint": "127.0.0.1")"), 23,
                 R"("Endpoint": ")" + c.mqtt_endpoint + R"(")");
    root.write("config/config.json", text);
    TestSupport::ProgramRunner p(kIntakor, intakor_options(root, bus.address()));
    auto status = p.wait_exit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(TestSupport::exit_code(*status), c.status) << "raw wait status " << *status;
    for (const auto& line : c.lines) {
      EXPECT_NE(p.output().find(line), std::string::npos) << line << "\n" << p.output();
    }
  }
}

// -h prints the usage and ends: nothing is read, started or dialled (before,
// the switch was ignored and the configured importer consumed readings).
TEST(IntakorSwitches, HelpPrintsTheUsageAndConnectsNowhere) {
  // A listener that never accepts: any dial would wait in its queue.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  TestSupport::TempDir root{"qvx-intakor-h"};
  root.write("config/config.json", config("mqtt", port));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"-redis=localhost:5005", "-help"}}) {
    SCOPED_TRACE(args.back());
    auto options = intakor_options(root, "127.0.0.1:" + std::to_string(port));
    options.args = args;
    TestSupport::ProgramRunner p(kIntakor, options);
    auto status = p.wait_exit(30s);
    ASSERT_TRUE(status.has_value()) << p.output();
    EXPECT_EQ(TestSupport::exit_code(*status), 0);
    const std::string usage = p.errors();
    EXPECT_EQ(usage.rfind("Usage of " + kIntakor + ":\n  -h\n    \tPrints this text", 0), 0u) << usage;
    for (const char* named : {"Importer.Type", "AiFeedRate", "QVX_BUS_ADDRESS", "quorvex_Intakor_log.txt"}) {
      EXPECT_NE(usage.find(named), std::string::npos) << named << "\n" << usage;
    }
    EXPECT_EQ(p.output(), "");
  }
  pollfd pending{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 0), 0) << "something dialled the listener";
  EXPECT_FALSE(std::filesystem::exists(root.path() / "data/logs"));
  ::close(fd);
}

}  // namespace
}  // namespace intakor_end_to_end_scenario
