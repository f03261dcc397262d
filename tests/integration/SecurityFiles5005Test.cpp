// The installed output program in the security use case while its local
// files fail under it, with the bus server at 127.0.0.1:5005 as the output
// server: a storage buffer that cannot be written part way through a run
// makes each message leave at once, and buffering comes back with the
// buffer, with the window the configuration sets; a dated alert log that
// cannot be written is warned about once and the events go on. Without an
// output server, or with an async period out of range, the use case says so
// once and does not start.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "SafeRedis_Core/SafeRedis.h"
#include "support/BusListener.h"
#include "support/Process.h"
#include "support/ProgramRunner.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

// Named as the file: the helpers of every file are file-local, under one
// name in each (kApiKey, config()), and a unity batch holds several files.
namespace security_files_5005_scenario {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Coding = TestSupport::BusListener::Coding;

const char* kApiKey = "security-files-it-api-key-0123456789";

class SecurityFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root.path() / "config");
    fs::create_directories(root.path() / "data/logs");
    ASSERT_TRUE(SafeRedis::Switches().set(SafeRedis::kSwitchSecurity, "true"));
    SafeRedis::set_process_values("None", SafeRedis::deviceMAC(), kApiKey);
    SafeRedis::Switches().reset_to_defaults();
  }
  void write_config(const nlohmann::json& outlane) const {
    nlohmann::json config = {
        {"General", {{"APIkey", ""}, {"Default_LAT", 52.5}, {"Default_LON", -1.25}, {"Location_Name", "Hall 2"}}},
        {"Outlane", outlane},
        {"Monitoring_Alert_Threshold",
         {{"Cpu_percentage", 0}, {"Memory_percentage", 0}, {"DiskUtilization_percentage", 0},
          {"DiskUsage_percentage", 0}, {"NetworkTrafficUpload_MB_per_sec", 0},
          {"NetworkTrafficDownload_MB_per_sec", 0}}}};
    std::ofstream(root.path() / "config/config.json") << config.dump();
  }
  TestSupport::ProgramRunner start(std::vector<std::string> extra) {
    TestSupport::ProgramRunner::Options options;
    options.args = {"-QVX_API_KEY", kApiKey, "-crypto", "None", "-security"};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.cwd = root.path();
    return TestSupport::ProgramRunner(std::string(QVX_BINARY_DIR) + "/lib/Dispatra", options);
  }
  // Still running, and then ends on SIGTERM with status 0.
  static void ends_on_sigterm(TestSupport::ProgramRunner& run) {
    EXPECT_FALSE(run.wait_exit(10ms).has_value());
    run.signal(SIGTERM);
    auto status = run.wait_exit(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(TestSupport::exit_code(*status), 0) << run.output();
  }
  static std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // A report of remote devices "<prefix>1" ... "<prefix>n", no traffic.
  static std::string report(const std::string& prefix, int n) {
    nlohmann::json r = nlohmann::json::object();
    for (int i = 1; i <= n; ++i) {
      r["10.0.9." + std::to_string(i)] = {{"ID", prefix + std::to_string(i)}, {"Hostname", "h"}, {"OS", "os"},
                                          {"Uptime", "1"}, {"CPU", "1"}, {"MEM", "2"}, {"ports", ""}};
    }
    return r.dump();
  }
  // How many messages a (merged) message holds: each remote fact message
  // has one "connection" record, each remote metric message and each of
  // this device's metric messages one "xRAM", each traffic message of this
  // device one "xNetwork" (a remote metric message has one too, under the
  // remote id).
  static long messages_in(const std::string& text) {
    const auto doc = nlohmann::json::parse(text);
    const auto& feed = doc.contains("data") ? doc["data"]["feed"] : doc["feed"];
    long n = 0;
    for (const auto& r : feed) {
      const std::string kind = r.value("message_type", r.value("sensor_id", ""));
      const bool remote = r.value("device_id", "").rfind("dev-", 0) == 0;
      if (kind == "connection" || kind == "xRAM" || (kind == "xNetwork" && !remote)) ++n;
    }
    return n;
  }
  std::string deviceId(const std::string& text) const {
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    return doc.is_object() ? doc.value("deviceId", "") : "";
  }

  TestSupport::RedisServer server{TestSupport::RedisServer::kBusPort};
  TestSupport::TempDir root{"security-files-it"};
  SafeRedis::RedisClient client{server.address()};
};

// Storage mode with a window of 2 messages and an hour. Part way through
// the run the buffer file cannot be written (a folder takes its name): the
// remote devices' messages leave at once on their channels, with one
// warning, and the program goes on. With the file back, messages are
// buffered again, and the trigger sends the window: after a burst of ten,
// 2 messages (the last stored one and the one at hand), so the window's
// row count (not its age) is the one the configuration gave Max_Rows.
TEST_F(SecurityFiles, StorageModePublishesAtOnceWhileTheBufferCannotBeWrittenAndKeepsItsWindow) {
  write_config({{"OutputLocation", "127.0.0.1:5005"},
                {"Mode", 1},
                {"Mode_Continuous", {{"Sync_freq", 600000}, {"Max_async_freq", 500}}},
                {"Mode_Storage", {{"Max_Rows", 2}, {"Max_Secs", 3600}, {"Post_Event_Send_Time_secs", 3600}}}});
  TestSupport::BusListener sync(client, "Security_Sync_JSON", Coding::Plain);
  TestSupport::BusListener async(client, "Security_Async_JSON", Coding::Plain);
  auto run = start({"-network"});
  ASSERT_TRUE(server.wait_for_subscribers("Network_Devices", 2)) << run.output() << run.errors();
  const fs::path buffer = root.path() / "data/models/securityData";

  ASSERT_TRUE(client.publish("Network_Devices", report("dev-a", 1)));
  ASSERT_TRUE(TestSupport::wait_for([&] { return fs::exists(buffer) && fs::file_size(buffer) > 0; }, 30s))
      << run.output();
  // The first message of a remote device under `id` on `l`.
  const auto remote = [&](const TestSupport::BusListener& l, const std::string& id) {
    return l.wait_for([&](const std::string& m) { return deviceId(m) == id; }, 0, 30s);
  };

  // The device's other message may still come and make the file again
  // between the two steps: then the file goes once more.
  for (int tries = 0; tries < 100 && !fs::is_directory(buffer); ++tries) {
    std::error_code ec;
    fs::remove(buffer, ec);
    fs::create_directory(buffer, ec);
  }
  ASSERT_TRUE(fs::is_directory(buffer));
  ASSERT_TRUE(client.publish("Network_Devices", report("dev-direct", 2)));
  EXPECT_GE(remote(sync, "dev-direct1"), 0) << run.output();
  EXPECT_GE(remote(sync, "dev-direct2"), 0) << run.output();
  EXPECT_GE(remote(async, "dev-direct1"), 0) << run.output();
  EXPECT_GE(remote(async, "dev-direct2"), 0) << run.output();
  ASSERT_TRUE(run.wait_for_output("The storage buffer cannot be used", 10s)) << run.output();
  EXPECT_EQ(occurrences(run.output(), "The storage buffer cannot be used"), 1u) << run.output();

  fs::remove(buffer);
  ASSERT_TRUE(client.publish("Network_Devices", report("dev-b", 5)));
  ASSERT_TRUE(run.wait_for_output("is written again: messages are stored", 30s)) << run.output();
  // Ten messages for the buffer, none sent.
  ASSERT_TRUE(TestSupport::wait_for([&] { return occurrences(run.output(), "line(s) removed from storage") >= 8; },
                                    30s))
      << run.output();
  const std::size_t sync_before = sync.count(), async_before = async.count();
  for (std::size_t i = 0; i < sync_before; ++i) {
    EXPECT_EQ(deviceId(sync.messages()[i]).rfind("dev-b", 0), std::string::npos);
  }

  SafeRedis::Set(client, "QVX", "yes", 0, SafeRedis::Custom_encrypt);
  ASSERT_TRUE(TestSupport::wait_for(
      [&] {
        auto v = SafeRedis::Get(client, "QVX", SafeRedis::Custom_decrypt);
        return v && v.value() == "no";
      },
      30s))
      << run.output();
  ASSERT_TRUE(client.publish("Network_Devices", report("dev-last", 1)));
  // The window leaves on the channel of the message that found the
  // trigger, whichever of the device's two tasks that was; the other
  // task's message comes after it in the post-event window, alone, and
  // may reach its listener first. The window is the message that holds
  // more than one (the last stored one, from the burst or this device's
  // own sync feed, and the one at hand).
  std::string window;
  ASSERT_TRUE(TestSupport::wait_for(
      [&] {
        for (const auto& [listener, from] : {std::pair{&sync, sync_before}, std::pair{&async, async_before}}) {
          const auto got = listener->messages();
          for (std::size_t i = from; window.empty() && i < got.size(); ++i) {
            if (messages_in(got[i]) > 1) window = got[i];
          }
        }
        return !window.empty();
      },
      30s))
      << run.output();
  EXPECT_EQ(messages_in(window), 2) << window;
  // The line may reach the output after the window reached its listener.
  EXPECT_TRUE(run.wait_for_output("sending all data", 10s)) << run.output();

  ends_on_sigterm(run);
}

// Today's (and tomorrow's) dated alert log cannot be written: an event the
// program cannot read is warned about once, however many come, the program
// goes on, and a sound event still leaves with the async feed.
TEST_F(SecurityFiles, AnAlertLogThatCannotBeWrittenIsWarnedAboutOnceAndTheEventsGoOn) {
  write_config({{"OutputLocation", "127.0.0.1:5005"},
                {"Mode", 0},
                {"Mode_Continuous", {{"Sync_freq", 600000}, {"Max_async_freq", 500}}}});
  for (const auto day : {std::chrono::system_clock::now(), std::chrono::system_clock::now() + 24h}) {
    const std::time_t t = std::chrono::system_clock::to_time_t(day);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char name[64];
    std::strftime(name, sizeof name, "quorvex-QVXAlerts-%Y-%m-%d.log", &tm);
    fs::create_directories(root.path() / "data/logs" / name);
  }
  TestSupport::BusListener async(client, "Security_Async_JSON", Coding::Plain);
  auto run = start({});
  ASSERT_TRUE(server.wait_for_subscribers("Normara")) << run.output() << run.errors();
  // The detector's payloads are enciphered as the bus wrapper does.
  auto event = [&](const std::string& text) {
    return client.publish("Normara", SafeRedis::Custom_encrypt(SafeRedis::bus_key(), text));
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(event("not an event " + std::to_string(i)));
  ASSERT_TRUE(event(R"({"text_value":"Port scan from 10.0.0.9","type":"scan","severity":"High"})"));
  EXPECT_GE(async.wait_for([](const std::string& m) { return m.find("Port scan from 10.0.0.9") != std::string::npos; },
                           0, 60s),
            0)
      << run.output();
  EXPECT_EQ(occurrences(run.output(), "Alert log line not written"), 1u) << run.output();
  ends_on_sigterm(run);
}

// Every message of the use case leaves through Outlane.OutputLocation:
// without it the use case says so once and ends at start, rather than
// failing every receive for the whole run.
TEST_F(SecurityFiles, WithoutAnOutputServerTheUseCaseSaysSoOnceAndDoesNotStart) {
  write_config({{"Mode", 0}, {"Mode_Continuous", {{"Sync_freq", 600000}, {"Max_async_freq", 500}}}});
  auto run = start({});
  auto status = run.wait_exit(30s);
  ASSERT_TRUE(status) << run.output();
  EXPECT_EQ(TestSupport::exit_code(*status), 1);
  const std::string all = run.output() + run.errors();
  EXPECT_EQ(occurrences(all, "Outlane.OutputLocation is not set"), 1u) << all;
  EXPECT_EQ(all.find("invalid Redis address"), std::string::npos) << all;
}

// The async feed's period sizes its loop: one out of range ends the use
// case at start with the reason.
TEST_F(SecurityFiles, AnAsyncPeriodOutOfRangeEndsTheUseCaseAtStart) {
  write_config({{"OutputLocation", "127.0.0.1:5005"},
                {"Mode", 0},
                {"Mode_Continuous", {{"Sync_freq", 600000}, {"Max_async_freq", 0}}}});
  auto run = start({});
  auto status = run.wait_exit(30s);
  ASSERT_TRUE(status) << run.output();
  EXPECT_EQ(TestSupport::exit_code(*status), 1);
  const std::string all = run.output() + run.errors();
  EXPECT_EQ(occurrences(all, "Outlane.Mode_Continuous.Max_async_freq must be a number of milliseconds from 1 to"), 1u)
      << all;
}

}  // namespace
}  // namespace security_files_5005_scenario
