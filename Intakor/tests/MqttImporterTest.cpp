#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FastSleeper.h"
#include "LogCapture.h"
#include "MqttImporter.h"
#include "support/MqttBroker.h"
#include "support/TempDir.h"

namespace Intakor {
namespace {

using namespace std::chrono_literals;

// The importer against a real mosquitto on a loopback port.
class MqttImporterTest : public ::testing::Test {
 protected:
  void start(TestSupport::MqttBroker& broker, const std::string& user = "",
             const std::string& password = "", const std::string& host = "127.0.0.1",
             const std::string& trust_store = kSystemTrustStore) {
    importer = std::make_unique<MqttImporter>(
        [this](std::string_view payload) {
          std::lock_guard lock(mutex);
          payloads.emplace_back(payload);
        },
        sleeper, trust_store);
    task = std::jthread([this, &broker, user, password, host](std::stop_token st) {
      EXPECT_TRUE(importer
                      ->mqttSubscriber("plant/line1", host, std::to_string(broker.port()), user,
                                       password, st)
                      .ok());
    });
  }
  bool logged(std::string_view start, std::optional<std::string_view> end = std::nullopt) {
    return TestSupport::wait_for([&] { return log.has_line(start, end); }, 20s);
  }
  bool received(const std::string& p) {
    std::lock_guard lock(mutex);
    return std::find(payloads.begin(), payloads.end(), p) != payloads.end();
  }
  // Publishes until the importer has the payload (the subscription is made
  // asynchronously after each connection).
  bool deliver(TestSupport::MqttBroker& broker, const std::string& p, const std::string& user = "",
               const std::string& password = "", std::chrono::milliseconds within = 30s) {
    return TestSupport::wait_for(
        [&] {
          if (received(p)) return true;
          broker.publish("plant/line1", p, user, password);
          return TestSupport::wait_for([&] { return received(p); }, 200ms);
        },
        within);
  }
  void TearDown() override {
    if (task.joinable()) {
      task.request_stop();
      task.join();
    }
    importer.reset();
  }

  Testing::LogCapture log;                         // outlives the importer's last line
  std::optional<TestSupport::MqttBroker> broker_;  // outlives the importer
  Testing::FastSleeper sleeper;
  std::mutex mutex;
  std::vector<std::string> payloads;
  std::unique_ptr<MqttImporter> importer;
  std::jthread task;
};

TEST_F(MqttImporterTest, BrokerRestartedWhileRunningDataFlowsAgain) {
  auto& broker = broker_.emplace();
  start(broker);
  ASSERT_TRUE(deliver(broker, R"({"12":[{"T":1,"V":1}]})"));
  broker.restart();
  // A clean-session reconnect comes back without the subscription; the
  // importer must renew it by itself.
  EXPECT_TRUE(deliver(broker, R"({"12":[{"T":2,"V":2}]})"));
  broker.restart();
  EXPECT_TRUE(deliver(broker, R"({"12":[{"T":3,"V":3}]})"));
  EXPECT_TRUE(logged("[WARNING]: MQTT Connection Err: ", " Reconnecting...")) << log.text();
  EXPECT_TRUE(logged("[INFO]: MQTT Connection Restored")) << log.text();
  EXPECT_TRUE(logged("[INFO]: Subscribed successfully")) << log.text();
}

TEST_F(MqttImporterTest, BrokerDownAtStartIsRetriedOnTheSchedule) {
  auto& broker = broker_.emplace();
  broker.stop();
  start(broker);
  ASSERT_TRUE(TestSupport::wait_for([&] { return sleeper.asked().size() >= 6; }, 30s));
  auto first = sleeper.asked();
  EXPECT_EQ(std::vector<std::chrono::milliseconds>(first.begin(), first.begin() + 6),
            (std::vector<std::chrono::milliseconds>{10s, 10s, 10s, 10s, 10s, 30s}));
  EXPECT_TRUE(logged("[WARNING]: Failed to connect to MQTT broker. Err: ", "")) << log.text();
  EXPECT_TRUE(logged("[INFO]: Failed to subscribe: not connected to the broker")) << log.text();
  EXPECT_TRUE(logged("[INFO]: Failed to reconnect to MQTT broker: ", "")) << log.text();
  broker.start();
  EXPECT_TRUE(deliver(broker, "payload after start"));
  EXPECT_TRUE(logged("[INFO]: MQTT Connection Restored")) << log.text();
  EXPECT_TRUE(logged("[INFO]: Subscribed successfully")) << log.text();
}

TEST_F(MqttImporterTest, UserNameAndPassword) {
  auto& broker = broker_.emplace(TestSupport::MqttBroker::Options{{{"intake", "s3cret"}}});
  start(broker, "intake", "s3cret");
  EXPECT_TRUE(deliver(broker, "authorised", "intake", "s3cret"));
}

TEST_F(MqttImporterTest, WrongPasswordNeverSubscribes) {
  auto& broker = broker_.emplace(TestSupport::MqttBroker::Options{{{"intake", "s3cret"}}});
  start(broker, "intake", "wrong");
  ASSERT_TRUE(TestSupport::wait_for([&] { return sleeper.asked().size() >= 2; }, 30s));
  EXPECT_FALSE(importer->connected());
  EXPECT_FALSE(deliver(broker, "not for us", "intake", "s3cret", 1s));
}

}  // namespace
}  // namespace Intakor

namespace Intakor {
namespace {

// A TLS broker whose certificate no trusted root vouches for is refused;
// with its certificate in the trust store the same broker is used.
TEST_F(MqttImporterTest, TlsBrokerIsUsedOnlyWhenTheTrustStoreVouchesForIt) {
  auto& broker = broker_.emplace(TestSupport::MqttBroker::Options{{}, true});
  ASSERT_TRUE(broker.publish("plant/line1", "the broker speaks TLS"));

  start(broker, "", "", "ssl://127.0.0.1");  // the system's roots
  ASSERT_TRUE(TestSupport::wait_for([&] { return sleeper.asked().size() >= 3; }, 30s));
  EXPECT_FALSE(importer->connected());
  EXPECT_FALSE(deliver(broker, "not for an untrusted broker", "", "", 1s));
  TearDown();

  start(broker, "", "", "ssl://127.0.0.1", broker.cert_path());
  EXPECT_TRUE(deliver(broker, "over verified TLS"));
  EXPECT_TRUE(importer->connected());
}

// An address the client library refuses outright can never work: the
// importer reports it at once instead of retrying (or throwing).
TEST(MqttImporter, UnknownSchemeIsAnErrorNotARetry) {
  Testing::FastSleeper sleeper;
  Testing::LogCapture log;
  MqttImporter importer([](std::string_view) {}, sleeper);
  auto st = importer.mqttSubscriber("plant/line1", "http://127.0.0.1", "1883", "", "");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text.find("http://127.0.0.1:1883"), std::string::npos) << st.error().text;
  EXPECT_TRUE(log.has_line("[WARNING]: Failed to connect to MQTT broker. Err: ", "")) << log.text();
  EXPECT_TRUE(sleeper.asked().empty());
}

// The broker fixture leaves a port that was taken meanwhile for a fresh one.
TEST(MqttBrokerFixture, TakenPortIsLeftForAFreshOne) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int taken = ntohs(addr.sin_port);

  TestSupport::MqttBroker::Options options;
  options.first_port = taken;
  TestSupport::MqttBroker broker(options);
  EXPECT_NE(broker.port(), taken);
  EXPECT_TRUE(broker.publish("plant/line1", "reached the broker"));
  ::close(fd);
}

}  // namespace
}  // namespace Intakor

namespace Intakor {
namespace {

// A TCP listener that never accepts: the kernel completes every dial, and
// nothing ever answers, so each connect stays under way until its time-out.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("no silent listener");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Runs an importer against `host`:`port` until its reconnect loop has made
// `passes` passes, then stops and destroys it.
void run_and_destroy(const std::string& host, int port, std::size_t passes,
                     const std::string& trust_store, std::chrono::seconds timeout = 1s) {
  Testing::FastSleeper sleeper;
  auto importer =
      std::make_unique<MqttImporter>([](std::string_view) {}, sleeper, trust_store, timeout);
  std::jthread task([&](std::stop_token st) {
    EXPECT_TRUE(
        importer->mqttSubscriber("plant/line1", host, std::to_string(port), "", "", st).ok());
  });
  ASSERT_TRUE(TestSupport::wait_for([&] { return sleeper.asked().size() >= passes; }, 120s));
  task.request_stop();
  task.join();
  importer.reset();
}

// A client is never destroyed, nor connected again, while a connect is
// under way: the library's task still uses what the connect handed it (its
// token, the TLS settings) and would find it freed. A TLS broker that no
// trusted root vouches for keeps the reconnect loop connecting over and
// over; a listener that never answers keeps the first connect under way
// when the stop comes. (Before, a run of a hundred passes or more against
// the TLS broker ended, in most runs under the address sanitizer, in a use
// after free in the library's task: a connect of the client's own
// reconnection overlapped the loop's, which freed its token and its trust
// store's path.)
TEST(MqttImporterTeardown, NeverWhileAConnectIsUnderWay) {
  Testing::LogCapture log;
  TestSupport::MqttBroker untrusted(TestSupport::MqttBroker::Options{{}, true});
  for (std::size_t passes : {0u, 3u, 12u}) {
    SCOPED_TRACE("TLS, stopped after " + std::to_string(passes) + " passes");
    run_and_destroy("ssl://127.0.0.1", untrusted.port(), passes, kSystemTrustStore, 30s);
  }
  SilentListener silent;
  run_and_destroy("127.0.0.1", silent.port(), 2, kSystemTrustStore, 1s);
  EXPECT_FALSE(log.has_line("[WARNING]: MQTT client still busy")) << log.text();
  // Every connect of the loop is its own or was waited for: the loop never
  // connects again over one under way, and no answer goes unlogged.
  EXPECT_TRUE(log.has_line("[INFO]: Failed to reconnect to MQTT broker: ", "")) << log.text();
}

}  // namespace
}  // namespace Intakor
