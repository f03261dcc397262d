// The engine's bus writes against a real server: what arrives, from which
// connection and in which order.
#include "EngineBus.h"

#include <gtest/gtest.h>

#include "SafeRedis_Core/SafeRedis.h"
#include "support/RedisMonitor.h"
#include "support/RedisServer.h"

namespace Cognira {
namespace {

TEST(RedisBus, HeartbeatAndBandRunsGoOutTogetherInOrder) {
  SafeRedis::set_process_values("None", "00:11:22:33:44:55", "engine-bus-test");
  TestSupport::RedisServer local, sink;
  // The position in this list is the pool number used below: pool 0 is the sink server, pool 1 the
  // local one.
  RedisBus bus(local.address(), {sink.address(), local.address()});
  // Expected arguments go through the same encryption as the bus's own, so the comparisons need
  // equal input to give equal output.
  const auto wire = [](const std::string& text) { return SafeRedis::Custom_encrypt(SafeRedis::bus_key(), text); };
  bus.mset(0, {{"warm", 1}});  // both connections open before watching starts
  bus.mset(1, {{"warm", 1}});

  TestSupport::RedisMonitor on_local(local.port()), on_sink(sink.port());
  // Pool 7 is past the two addresses. Had its entry gone to the local server, it would turn up
  // among the three commands expected there in order.
  bus.publish_all({{0, kOutputRawChannel, "r1"}, {0, kOutputChannel, "o1"}, {1, kOutputChannel, "o2"},
                   {7, kOutputChannel, "no such address"}});
  bus.heartbeat(1'715'000'000'123'456'789);

  using Argv = std::vector<std::string>;
  for (const Argv& want : {Argv{"PUBLISH", wire(kOutputRawChannel), wire("r1")},
                           Argv{"PUBLISH", wire(kOutputChannel), wire("o1")}}) {
    auto got = on_sink.next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->argv, want);
  }
  std::string sender;
  // One heartbeat gives two SETs: the plain key with the full nanosecond count, then the encrypted
  // key with the value from narrow_heartbeat.
  for (const Argv& want : {Argv{"PUBLISH", wire(kOutputChannel), wire("o2")},
                           Argv{"SET", kHeartbeatKey, "1715000000123456789"},
                           Argv{"SET", wire(kHeartbeatKey), wire(narrow_heartbeat(1'715'000'000'123'456'789))}}) {
    auto got = on_local.next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->argv, want);
    // The PUBLISH may come from another connection; the first SET fixes the sender that the second
    // must match.
    if (want[0] != "SET") continue;
    if (sender.empty()) sender = got->client;
    EXPECT_EQ(got->client, sender);  // the two SETs on one connection
  }
  SafeRedis::set_process_values("None", "", "");
}

}  // namespace
}  // namespace Cognira
