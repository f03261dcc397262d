/*
 * Drives the bus wrapper against a real Redis server, with most cases run once in pass-through
 * mode and once enciphered. The fixture sets the process-wide mode, device and API key first,
 * since both the wrapper and the expected bytes from wire() depend on them. A case then writes
 * through the wrapper and checks two views: the raw bytes the server holds or delivers, and the
 * text the wrapper reads back. Later cases kill, restart or restrict the server to pin how single
 * calls, subscriptions and write batches report errors and recover.
 */
#include "SafeRedis_Core/BusWrapper.h"

#include <gtest/gtest.h>

#include <cmath>

#include <thread>

#include "SafeRedis_Core/ProcessValues.h"
#include "SafeRedis_Core/SwitchTable.h"
#include "helpers/CryptoModes.h"
#include "support/RedisMonitor.h"
#include "support/RedisServer.h"

using namespace SafeRedis;
using Support::Error;
using BusTestHelpers::mode_name;
using TestSupport::RedisServer;

namespace {

using namespace std::chrono_literals;

// Fixed inputs, so the key does not depend on the network card or configuration of the machine
// running the tests.
const std::string kDevice = "aa:bb:cc:dd:ee:ff_NexiloPlus";
const std::string kWrapperApiKey = "0123456789abcdef0123456789abcdef0123";

// Runs every case in pass-through mode (true) and enciphered mode (false).
class BusWrapperTest : public ::testing::TestWithParam<bool> {
 protected:
  // The values are process-wide and outlive a case, so each case sets them again before its first
  // wrapper call; otherwise it would run in the mode the previous case left behind.
  void SetUp() override {
    set_process_values(pass() ? kPassThroughCrypto : "None", kDevice, kWrapperApiKey);
  }
  bool pass() const { return GetParam(); }
  // The name or value as it sits on the bus.
  std::string wire(const std::string& text) const {
    // The cipher has no random part: equal text under an equal key gives equal bytes. That is why
    // a name enciphered here matches the one the wrapper stored, and why lookups by enciphered
    // name work at all.
    return pass() ? text : Custom_encrypt(bus_key(), text);
  }
  // Reads through the server helper with no deciphering, so a mistake made alike in the wrapper's
  // write and read paths still shows.
  std::string raw_get(const std::string& name) const { return server.command({"GET", name}); }

  // Must stay declared before the client, which takes its address from it during construction and
  // is destroyed first.
  RedisServer server;
  RedisClient client{server.address()};
};

TEST_P(BusWrapperTest, SetThenGet) {
  Set(client, "abc", "value", 0, Custom_encrypt);
  EXPECT_EQ(server.keys(), std::vector<std::string>{wire("abc")});
  if (!pass()) {
    // The three bytes of "abc" are zero-filled to one 8-byte block.
    EXPECT_EQ(server.keys()[0].size(), 8u);  // raw cipher bytes as the name
  }
  auto v = Get(client, "abc", Custom_decrypt);
  ASSERT_TRUE(v.ok()) << v.error().text;
  EXPECT_EQ(v.value(), "value");
}

// The two enciphered fields apply to enciphered mode only; in pass-through mode the stored size
// and the text read back are those of the value itself.
struct ValueCase {
  const char* what;
  std::string value;
  std::size_t stored_size_enciphered;
  std::string read_back_enciphered;
};

TEST_P(BusWrapperTest, ValuesTable) {
  // Enciphered sizes round up to whole 8-byte blocks, and reading cuts the last block at its first
  // zero. The 13 bytes "abcdefghij", zero, "kl" fill two blocks, 16 bytes, and come back as the 10
  // bytes before the zero. An empty value has no block and stays empty.
  const std::vector<ValueCase> cases = {
      {"16 bytes", "0123456789abcdef", 16, "0123456789abcdef"},
      {"zero in the last block is cut", std::string("abcdefgh" "ij\0kl", 13), 16, "abcdefghij"},
      {"zero in an earlier block stays", std::string("ab\0defgh" "ij", 10), 16,
       std::string("ab\0defgh" "ij", 10)},
      {"empty", "", 0, ""},
  };
  for (const auto& c : cases) {
    Set(client, "k", c.value, 0, Custom_encrypt);
    std::string raw = raw_get(wire("k"));
    EXPECT_EQ(raw.size(), pass() ? c.value.size() : c.stored_size_enciphered) << c.what;
    auto v = Get(client, "k", Custom_decrypt);
    ASSERT_TRUE(v.ok()) << c.what;
    EXPECT_EQ(v.value(), pass() ? c.value : c.read_back_enciphered) << c.what;
  }
}

// A missing key and an unreachable server must stay distinguishable: the first gives NotFound, the
// second, after the kill, gives Failure.
TEST_P(BusWrapperTest, GetOfAMissingKeyIsNotFoundWithEmptyText) {
  auto v = Get(client, "missing", Custom_decrypt);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().kind, Error::Kind::NotFound);
  EXPECT_EQ(v.value_or("stale"), "stale");  // no value travels with the error
  server.kill();
  auto down = Get(client, "missing", Custom_decrypt);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().kind, Error::Kind::Failure);
}

TEST_P(BusWrapperTest, ABoundedGetMeasuresTheValueAsStoredAndAWrongTypeIsARefusal) {
  Set(client, "k", "yes", 0, Custom_encrypt);
  // The limit counts stored bytes, not deciphered ones, and is inclusive: 8 admits the enciphered
  // "yes" and 7 refuses it, although the text itself has only 3 bytes.
  const std::size_t stored = raw_get(wire("k")).size();  // 3 in plain, 8 enciphered
  EXPECT_EQ(Get_bounded(client, "k", Custom_decrypt, stored).value_or("?"), "yes");
  auto over = Get_bounded(client, "k", Custom_decrypt, stored - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, Error::Kind::Refused);
  EXPECT_EQ(Get_bounded(client, "missing", Custom_decrypt, 8).error().kind, Error::Kind::NotFound);
  // A list under the name makes the server reject a string read. The expected kind is Refused, not
  // NotFound, because the key does exist.
  ASSERT_TRUE(client.command({"RPUSH", wire("list"), "x"}));
  EXPECT_EQ(Get(client, "list", Custom_decrypt).error().kind, Error::Kind::Refused);
  EXPECT_EQ(Get_bounded(client, "list", Custom_decrypt, 8).error().kind, Error::Kind::Refused);
}

// The result keeps the order and length of the request, with "nil" in the place of a missing key.
// A stored text "nil" reads the same, so callers cannot tell the two apart. An unreachable server
// fails the whole call instead.
TEST_P(BusWrapperTest, MgetGivesNilForAMissingKey) {
  Set(client, "first", "1", 0, Custom_encrypt);
  Set(client, "third", "nil", 0, Custom_encrypt);
  auto v = Mget(client, {"first", "second", "third"}, Custom_decrypt);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value(), (std::vector<std::string>{"1", "nil", "nil"}));
  server.kill();
  EXPECT_FALSE(Mget(client, {"first"}, Custom_decrypt).ok());
}

TEST_P(BusWrapperTest, MsetValueTexts) {
  Mset(client, {{"a", 2.5}, {"b", 1e-7}, {"c", -3.0}}, Custom_encrypt);
  // Number text differs by mode: pass-through keeps the digits needed and drops trailing zeros,
  // enciphered mode writes six decimals. So 1e-7 survives as "0.0000001" in the first and becomes
  // "0.000000" in the second.
  std::vector<std::string> want = pass() ? std::vector<std::string>{"2.5", "0.0000001", "-3"}
                                         : std::vector<std::string>{"2.500000", "0.000000",
                                                                    "-3.000000"};
  const char* names[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    std::string raw = raw_get(wire(names[i]));
    EXPECT_EQ(pass() ? raw : Custom_decrypt(bus_key(), raw), want[i]) << names[i];
  }
  auto back = Mget(client, {"a", "b", "c"}, Custom_decrypt);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), want);
}

TEST_P(BusWrapperTest, SetExpiryRules) {
  // The server's absolute expiry (PEXPIRETIME) minus the clock read just
  // before and just after the call brackets the offset it applied, however
  // slow the machine is. -1: no expiry, -2: no key (or already expired).
  struct Applied {
    long long at, low, high;
    // With before 7990, after 8005 and an expiry at 10000, low is 1995 and high is 2010, so
    // near(2000) holds. The 5 ms on each side allow for small differences between the clock
    // readings.
    bool near(long long ms) const { return low - 5 <= ms && ms <= high + 5; }
  };
  auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // A signed 32-bit count of nanoseconds ends near 2.147 seconds, so the 2 seconds used below are
  // close to the longest expiry this type can carry.
  auto set = [&](const std::string& key, std::int32_t nanos) {
    const long long before = now_ms();
    Set(client, key, "v", nanos, Custom_encrypt);
    const long long after = now_ms();
    const long long at = std::stoll(server.command({"PEXPIRETIME", wire(key)}));
    return Applied{at, at - after, at - before};
  };
  Applied whole = set("s", 2'000'000'000);  // whole seconds: EX
  EXPECT_TRUE(whole.near(2000)) << whole.low << ".." << whole.high;
  Applied part = set("s", 1'500'000'000);  // otherwise PX
  EXPECT_TRUE(part.near(1500)) << part.low << ".." << part.high;
  // Below a millisecond: PX 1 (PX 0 would be refused and leave the 1.5 s).
  Applied tiny = set("s", 100);
  // A one-millisecond key may be gone before PEXPIRETIME asks for it, so -2 is accepted too.
  EXPECT_TRUE(tiny.at == -2 || tiny.near(1)) << tiny.at;
  // Gives "t" an expiry first; without it the next check could not show that a negative time
  // removes one.
  ASSERT_TRUE(set("t", 2'000'000'000).near(2000));
  EXPECT_EQ(set("t", -1).at, -1);  // a plain SET drops the earlier expiry
  EXPECT_EQ(set("u", 0).at, -1);
}

TEST_P(BusWrapperTest, PublishAndSubscribe) {
  // Subscribing comes before publishing because Redis keeps no published message for later
  // subscribers. The count of 1 is checked before the raw subscriber joins the same channel.
  Subscription sub = Subscribe(client, "c", Custom_decrypt);
  EXPECT_EQ(server.subscribers(wire("c")), 1);
  Subscription raw = client.subscribe(wire("c")).value();
  Publish(client, "c", "ok", Custom_encrypt);
  auto m = Subscriber(sub, Custom_decrypt, 10s);
  ASSERT_TRUE(m.ok()) << m.error().text;
  EXPECT_EQ(m.value(), "ok");
  auto on_wire = raw.receive_for(10s);
  ASSERT_TRUE(on_wire.ok());
  EXPECT_EQ(on_wire.value(), wire("ok"));
  if (!pass()) {
    EXPECT_EQ(on_wire.value().size(), 8u);
  }

  // Publish_UnSafe is plain in every mode.
  Subscription plain = client.subscribe("out").value();
  Publish_UnSafe(client, "out", "{\"a\":1}");
  EXPECT_EQ(plain.receive_for(10s).value_or(""), "{\"a\":1}");
}

TEST_P(BusWrapperTest, DroppedSubscriptionGivesErrorAndEmptyTextThenTheNextMessage) {
  Subscription sub = Subscribe(client, "c", Custom_decrypt);
  Publish(client, "c", "before", Custom_encrypt);
  EXPECT_EQ(Subscriber(sub, Custom_decrypt, 10s).value_or(""), "before");
  // The reply is the number of connections closed; "1" proves that the subscription really was
  // cut.
  ASSERT_EQ(server.command({"CLIENT", "KILL", "TYPE", "pubsub"}), "1");
  auto dropped = Subscriber(sub, Custom_decrypt, 10s);
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.value_or(""), "");
  // The next receive has to subscribe again, and a message sent before that would be lost. The
  // publisher therefore runs beside it and waits until the server sees the subscriber.
  std::jthread publisher([&] {
    if (server.wait_for_subscribers(wire("c"))) Publish(client, "c", "after", Custom_encrypt);
  });
  auto next = Subscriber(sub, Custom_decrypt, 20s);
  ASSERT_TRUE(next.ok()) << next.error().text;
  EXPECT_EQ(next.value(), "after");
}

TEST_P(BusWrapperTest, SubscribeWhileTheServerIsDownSubscribesOnFirstReceive) {
  server.kill();
  Subscription sub = Subscribe(client, "c", Custom_decrypt);
  // Subscribe gives no error here; the caller gets an unconnected subscription, and each receive
  // may try again. The first one fails while the server is down, the later one succeeds once it is
  // up.
  EXPECT_FALSE(sub.connected());
  EXPECT_FALSE(Subscriber(sub, Custom_decrypt, 100ms).ok());
  server.start();
  std::jthread publisher([&] {
    if (server.wait_for_subscribers(wire("c"))) Publish(client, "c", "up", Custom_encrypt);
  });
  EXPECT_EQ(Subscriber(sub, Custom_decrypt, 20s).value_or(""), "up");
}

TEST_P(BusWrapperTest, ABatchReachesTheServerInOrderFromOneConnectionCodedAsSingleWrites) {
  Set(client, "before", "x", 0, Custom_encrypt);  // the connection is open before watching starts
  TestSupport::RedisMonitor monitor(server.port());
  WriteBatch batch;
  batch.Set_UnSafe("Featrix_Nano_TS", "1715000000000000000");
  batch.Set("k", "v", 2'000'000'000, Custom_encrypt);
  batch.Mset({{"m", 2.5}}, Custom_encrypt);
  batch.Mset({}, Custom_encrypt);  // nothing to send
  batch.Publish("feed", "payload", Custom_encrypt);
  batch.Publish_UnSafe("plain", "text");
  ASSERT_TRUE(batch.send(client).ok());
  EXPECT_TRUE(batch.empty());

  // Five commands for six calls, as the empty Mset adds none. The expiry of 2'000'000'000 ns
  // appears as EX 2, and the UnSafe calls stay plain in both modes.
  const std::vector<std::vector<std::string>> expected = {
      {"SET", "Featrix_Nano_TS", "1715000000000000000"},
      {"SET", wire("k"), wire("v"), "EX", "2"},
      {"MSET", wire("m"), wire(mset_value_text(2.5, pass()))},
      {"PUBLISH", wire("feed"), wire("payload")},
      {"PUBLISH", "plain", "text"},
  };
  std::vector<std::vector<std::string>> seen;
  std::string first_client;
  for (const auto& want : expected) {
    auto got = monitor.next();
    ASSERT_TRUE(got.has_value()) << "after " << seen.size() << " commands";
    if (first_client.empty()) first_client = got->client;
    // One client address for all commands shows that they shared a connection, which is what keeps
    // them in order.
    EXPECT_EQ(got->client, first_client);
    seen.push_back(got->argv);
    EXPECT_EQ(got->argv, want);
  }
  EXPECT_EQ(raw_get("Featrix_Nano_TS"), "1715000000000000000");
  EXPECT_TRUE(batch.send(client).ok());  // an empty batch sends nothing
}

TEST_P(BusWrapperTest, ABatchReportsTheFirstRefusedWriteAndARoundTripThatFailed) {
  // Writes are refused while the server lacks replicas; PUBLISH is not a write.
  server.command({"CONFIG", "SET", "min-replicas-to-write", "1"});
  Subscription sub = Subscribe(client, "c", Custom_decrypt);
  WriteBatch batch;
  batch.Publish("c", "first", Custom_encrypt);
  batch.Set("a", "1", 0, Custom_encrypt);
  batch.Publish("c", "after the refusal", Custom_encrypt);
  batch.Set("b", "2", 0, Custom_encrypt);
  // Commands 2 and 4 are both refused, but the error names only the first. A refusal does not stop
  // the batch: the publish in position 3 still arrives.
  const auto refused = batch.send(client);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text.find("SET (command 2 of 4): NOREPLICAS"), std::string::npos)
      << refused.error().text;
  EXPECT_EQ(Subscriber(sub, Custom_decrypt, 10s).value_or(""), "first");
  EXPECT_EQ(Subscriber(sub, Custom_decrypt, 10s).value_or(""), "after the refusal");

  server.kill();
  batch.Publish("c", "lost", Custom_encrypt);
  const auto failed = batch.send(client);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().text.find(server.address()), std::string::npos) << failed.error().text;
  // A failed send empties the batch as well, so its writes are not sent again by a later send.
  EXPECT_TRUE(batch.empty());
}

TEST_P(BusWrapperTest, ABatchAfterAServerRestartLosesOnlyItsFirstWriteAsSingleWritesWould) {
  Set(client, "before", "x", 0, Custom_encrypt);  // the connection is open
  server.restart();
  Subscription sub = Subscribe(client, "c", Custom_decrypt);
  ASSERT_TRUE(server.wait_for_subscribers(wire("c")));
  WriteBatch batch;
  // The sacrificial write goes first: the loss falls on the first command, sent over the
  // connection the restart broke, and both publishes must still arrive although send reports an
  // error.
  batch.Set("stamp", "1", 0, Custom_encrypt);
  batch.Publish("c", "raw", Custom_encrypt);
  batch.Publish("c", "feed", Custom_encrypt);
  EXPECT_FALSE(batch.send(client).ok());  // the old connection's round trip
  EXPECT_EQ(Subscriber(sub, Custom_decrypt, 10s).value_or(""), "raw");
  EXPECT_EQ(Subscriber(sub, Custom_decrypt, 10s).value_or(""), "feed");
  EXPECT_TRUE(batch.empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, BusWrapperTest, ::testing::Values(true, false),
                         mode_name);

TEST(BusWrapper, ModeIsPassThroughOnlyForTheExactValue) {
  // Wrong case, a trailing space and an empty text all leave enciphering on; the comparison is
  // exact, without trimming or folding.
  for (const char* flag : {"None", "quorvex_580", "QUORVEX_580 ", ""}) {
    set_process_values(flag, kDevice, kWrapperApiKey);
    EXPECT_FALSE(pass_through()) << flag;
  }
  set_process_values("QUORVEX_580", kDevice, kWrapperApiKey);
  EXPECT_TRUE(pass_through());
}

TEST(BusWrapper, MsetValueTextEdgeCases) {
  EXPECT_EQ(mset_value_text(1e21, true), "1000000000000000000000");
  EXPECT_EQ(mset_value_text(0.1, true), "0.1");
  EXPECT_EQ(mset_value_text(0.1, false), "0.100000");
  // Rounding to six decimals leaves zero but keeps the minus sign.
  EXPECT_EQ(mset_value_text(-0.0000004, false), "-0.000000");
  EXPECT_EQ(mset_value_text(std::nan(""), false), "NaN");
  EXPECT_EQ(mset_value_text(-HUGE_VAL, true), "-Inf");
}

}  // namespace
