// A recorded stream of band messages through the sync task on a real
// redis-server, every record it publishes compared byte for byte with a
// golden copy: 25 configured channels in five groups (one name configured
// twice, one group without a health group), names the configuration does
// not know, stale channels, zero-width bands, groups without a fault window
// before and among the others, a band under a group that is
// not its own, an engine restart, and stretches of faults and of normal
// readings, so that alerts, back-to-normal records, cuts of nothing and
// the fault tables all appear. Normal and priority mode each have a copy.
//
// On a difference the records are written to <name>.actual in the test's
// working directory, for a look with diff.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "ApmTasks.h"
#include "Records.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "support/ManualClock.h"
#include "support/RedisServer.h"

namespace Dispatra {
namespace {

using namespace std::chrono_literals;

Configuration::ConfigStruct stream_config(bool priority) {
  Configuration::ConfigStruct c;
  c.General.Default_LAT = 48.125;
  c.General.Default_LON = 11.5;
  c.General.Location_Name = "Line 3";
  c.AI_general.SplitCounter = 3;
  c.Outlane.DeviceName = "Mill 4";
  c.Outlane.SendRaw = true;
  c.Outlane.Alert_Detection.NormalFaultDetection.Sensitivity = "moderate";
  c.Outlane.Alert_Detection.PriorityFaultDetection.Enabled = priority;
  c.Outlane.Alert_Detection.PriorityFaultDetection.Channels = {"g1c1", "g1c3", "g2c2", "g2c3",
                                                               "g3c5", "g4c1", "ghost"};
  for (int g = 1; g <= 4; ++g) {
    Configuration::HealthGroup h;
    h.GroupID = g;
    h.GroupName = "Unit " + std::to_string(g);
    h.DTNM = 10 * g;
    c.Health_groups.push_back(h);
  }
  int sens = 100;
  for (int g = 1; g <= 5; ++g) {
    // Group 5 has channels but no health group: no name, no fault window.
    for (int k = 1; k <= 5; ++k) {
      Configuration::Channel ch;
      ch.ChanName = "g" + std::to_string(g) + "c" + std::to_string(k);
      ch.Group = g;
      ch.GroupRank = k;
      ch.SensID = ++sens;
      ch.SensName = "Sensor " + ch.ChanName;
      c.Channels.push_back(ch);
    }
  }
  // A name configured twice: the first entry is the one that counts.
  Configuration::Channel twice = c.Channels[7];
  twice.Group = 4;
  twice.GroupRank = 9;
  twice.SensID = 999;
  twice.SensName = "Second g2c3";
  c.Channels.push_back(twice);
  return c;
}

// A small generator of its own, so that the stream is the same everywhere.
struct Lcg {
  std::uint32_t state;
  std::uint32_t next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint32_t>(n)); }
};

std::string number(int eighths) {
  std::ostringstream out;
  out << eighths / 8.0;
  return out.str();
}

// The band messages of the stream: 40 messages, faults mostly in 12 to 25.
std::vector<std::string> band_stream() {
  Lcg rng{20261217u};
  std::vector<std::string> out;
  for (int m = 0; m < 40; ++m) {
    const bool flat = m == 30;  // the first message of a new engine run
    const int fault_share = m >= 12 && m < 26 ? 45 : 4;
    std::string text = "{";
    bool first_group = true;
    for (const char* gid : {"x", "1", "2", "5", "3", "4"}) {
      if (!first_group) text += ',';
      first_group = false;
      text += std::string("\"") + gid + "\":{";
      bool first = true;
      auto band = [&](const std::string& name) {
        const int low = rng.below(80) - 40;
        const int width = flat ? 0 : (rng.below(20) == 0 ? 0 : 4 + rng.below(60));
        int reading = low + rng.below(width + 1);
        if (!flat && rng.below(100) < fault_share) {
          reading = rng.below(2) ? low + width + 1 + rng.below(90) : low - 1 - rng.below(90);
        }
        if (flat) reading = low;
        if (!first) text += ',';
        first = false;
        text += "\"" + name + "\":{\"U\":" + number(low + width) + ",\"R\":" + number(reading) +
                ",\"L\":" + number(low) + "}";
      };
      const std::string g = gid;
      for (int k = 1; k <= 5; ++k) {
        if (g == "x") break;
        if (rng.below(12) == 0) continue;  // stale
        band("g" + g + "c" + std::to_string(k));
      }
      if (rng.below(6) == 0) band("zz" + std::to_string(rng.below(4)));  // not configured
      if (g == "3" && rng.below(4) == 0) band("g1c2");                   // not its own group
      if (g == "x") band("g4c4");
      if (rng.below(9) == 0) band("ghost");
      text += '}';
    }
    text += '}';
    out.push_back(text);
  }
  return out;
}

std::string golden(const std::string& name) {
  std::ifstream in(std::string(QVX_SOURCE_DIR "/Dispatra/apm/tests/golden/") + name + ".txt", std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

class BandStream : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    SafeRedis::set_process_values("QUORVEX_580", "aa:bb:cc:dd:ee:ff_NexiloPlus", "band-stream-key");
  }
  SafeRedis::Subscription open(const char* channel) {
    auto sub = bus.subscribe(channel);
    if (!sub) throw std::runtime_error(sub.error().text);
    return sub.value();
  }

  TestSupport::RedisServer server;
  SafeRedis::RedisClient bus{server.address()};
  TestSupport::ManualClock clock;
  Type ids{clock};
};

TEST_P(BandStream, EveryRecordOfTheStreamIsTheGoldenOne) {
  const bool priority = GetParam();
  const Configuration::ConfigStruct config = stream_config(priority);
  SafeRedis::Subscription sync_out = open(kSyncChannel);
  SafeRedis::Subscription async_out = open(kAsyncChannel);
  ApmContext ctx{bus, &config, "dev-7", &ids, &clock, &clock};
  ctx.holds.warm_up = 2;
  ctx.holds.held_from_start = true;
  std::jthread task([ctx](std::stop_token stop) { Routine_APM_Sync(ctx, stop); });
  ASSERT_TRUE(server.wait_for_subscribers("Cognira_Output_RAW"));

  const std::vector<std::string> stream = band_stream();
  for (const std::string& text : stream) SafeRedis::Publish(bus, "Cognira_Output_RAW", text, SafeRedis::Custom_encrypt);
  // Each band message gives one sync message; its fault message, when it
  // has one, left before it in the same round trip.
  std::string sync;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    auto text = sync_out.receive_for(20s);
    ASSERT_TRUE(text) << "sync message " << i << ": " << text.error().text;
    sync += "sync " + std::to_string(i) + "\n" + text.value() + "\n";
  }
  std::string faults;
  for (int i = 0;; ++i) {
    auto text = async_out.receive_for(300ms);
    if (!text) break;
    faults += "async " + std::to_string(i) + "\n" + text.value() + "\n";
  }
  // The band records do not depend on the mode: one copy serves both.
  const std::string sync_name = "band-stream-sync";
  const std::string name = priority ? "band-stream-priority" : "band-stream-normal";
  const std::string want_sync = golden(sync_name);
  const std::string want = golden(name);
  if (sync != want_sync) std::ofstream(sync_name + ".actual", std::ios::binary) << sync;
  if (faults != want) std::ofstream(name + ".actual", std::ios::binary) << faults;
  EXPECT_TRUE(sync == want_sync) << "the band records differ: they are in " << sync_name << ".actual";
  EXPECT_TRUE(faults == want) << "the fault records differ: they are in " << name << ".actual";
  // The stream reaches what it is meant to show.
  EXPECT_NE(want.find("Fault Detected!"), std::string::npos);
  EXPECT_NE(want.find("channels are normal"), std::string::npos);
  EXPECT_EQ(want_sync.find(R"("sensor_id":"c999")"), std::string::npos);  // the first g2c3 counts
}

INSTANTIATE_TEST_SUITE_P(Modes, BandStream, ::testing::Values(false, true),
                         [](const auto& param_info) { return std::string(param_info.param ? "Priority" : "Normal"); });

}  // namespace
}  // namespace Dispatra
