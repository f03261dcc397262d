// The built Intakor program in a temporary agent root, against a real
// mosquitto broker and a real redis-server standing in for the internal bus.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SafeRedis_Core/RedisClient.h"
#include "support/MqttBroker.h"
#include "support/Process.h"
#include "support/PtyPair.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;

// One run of lib/Intakor with the agent root as working directory, its
// output in a file, and the bus address in its environment.
class IntakorProcess {
 public:
  IntakorProcess(const TestSupport::TempDir& root, const std::string& bus_address)
      : output_((root.path() / "intakor.out").string()) {
    std::string exe = std::string(QVX_BINARY_DIR) + "/lib/Intakor";
    std::string env = "QVX_BUS_ADDRESS=" + bus_address;
    std::string cwd = root.path().string();
    std::vector<std::string> command = TestSupport::host_command({exe});
    std::vector<char*> argv;
    for (auto& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      int fd = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::putenv(env.data());
      ::execvp(command[0].c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~IntakorProcess() { kill(); }

  // The exit status when the program ended within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    bool ended = TestSupport::wait_for([&] { return reap(); }, timeout);
    if (!ended) return std::nullopt;
    return status_;
  }
  void kill() {
    if (pid_ > 0 && !reap()) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }
  std::string output() const {
    FILE* f = std::fopen(output_.c_str(), "rb");
    if (!f) return "";
    std::string s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
  }

 private:
  bool reap() {
    if (pid_ <= 0) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid_ = -1;
    return true;
  }

  std::string output_;
  pid_t pid_ = -1;
  int status_ = -1;
};

std::string config(const std::string& type, int mqtt_port, int mode = 0,
                   const std::string& user = "", const std::string& password = "",
                   const std::string& redis_port = "0") {
  return R"({
  "General": {"APIkey": "test-key"},
  "AI_general": {"AiFeedRate": 200},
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
    program.emplace(root, bus.address());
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
  std::optional<IntakorProcess> program;  // last: ends first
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

  broker.restart();
  EXPECT_EQ(publish_until(R"({"12":[{"T":1,"V":-3}]})", R"({"12":[-3]})"), R"({"12":[-3]})");

  std::string out = program->output();
  EXPECT_NE(out.find("Importer type -  MQTT"), std::string::npos);
  EXPECT_NE(out.find("MQTT Connection Err: "), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(root.path() / "data/logs/quorvex_Intakor_log.txt"));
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

TEST_F(IntakorEndToEnd, ImporterTypesThatEndTheProgram) {
  struct Case {
    std::string type;
    int status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"off", 0, "[-] Importer disabled from config."},
      {"HTTP", 1, "[-] Unsupported Importer type in config. Currently in config:  HTTP"},
      {" mqtt", 1, "No data source found. Please configure a data source in config.json and restart"},
      {"sftp", 1, "No data source found."},
      {"", 1, "No data source found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("type '" + c.type + "'");
    root.write("config/config.json", config(c.type, broker.port()));
    IntakorProcess p(root, bus.address());
    auto status = p.wait_exit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status);
    EXPECT_NE(p.output().find(c.line), std::string::npos) << p.output();
  }
}

}  // namespace
