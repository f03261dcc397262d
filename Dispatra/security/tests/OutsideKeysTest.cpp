// Bounded reads of the outside keys on a real server, in both crypto modes:
// what each kind of value reads as, and one warning per key and cause.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OutsideKeys.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "SecurityTasks.h"
#include "support/ManualClock.h"
#include "support/RedisServer.h"

namespace Dispatra {
namespace {

using Outcome = OutsideValue::Outcome;

// Each test runs twice, once with the parameter true (pass-through) and once with false
// (enciphered). The member order matters: the client takes the server's address, a callback that
// writes to stops, and pointers to the clock, so it is declared last and destroyed first.
class OutsideKeysTest : public ::testing::TestWithParam<bool> {
 protected:
  // Runs after the members are built and before the test body, so the process values are in place
  // before a test first writes or reads a key.
  void SetUp() override {
    SafeRedis::set_process_values(GetParam() ? "QUORVEX_580" : "None", "aa:bb:cc:00:00:01", "outside-keys-key");
  }
  // The key as the server holds it. A raw command such as RPUSH does not go through
  // SafeRedis::Set, so in the enciphered mode the test must encipher the name itself, or the read
  // would find the key missing instead of wrongly typed.
  std::string name(const std::string& key) const {
    return GetParam() ? key : SafeRedis::Custom_encrypt(SafeRedis::bus_key(), key);
  }
  TestSupport::RedisServer server;
  TestSupport::ManualClock clock;
  std::vector<std::string> stops;
  OutputClient output{SafeRedis::RedisClient(server.address(), output_options("")),
                      [this](const std::string& e) { stops.push_back(e); }, &clock, &clock};
};

TEST_P(OutsideKeysTest, EachKindOfValueReadsAsItsOutcome) {
  SafeRedis::Set(output.client(), "good", "yes", 0, SafeRedis::Custom_encrypt);
  SafeRedis::Set(output.client(), "long", std::string(100, 'x'), 0, SafeRedis::Custom_encrypt);
  ASSERT_TRUE(output.client().command({"RPUSH", name("list"), "x"}));
  struct Case {
    const char* key;
    Outcome outcome;
  };
  for (const Case& c : {Case{"good", Outcome::Value}, Case{"missing", Outcome::Missing}, Case{"long", Outcome::Bad},
                        Case{"list", Outcome::Bad}}) {
    // The last argument asks for retries. It is true here so that the empty sleeps below prove
    // that a missing, overlong or wrongly typed value is answered at once.
    const OutsideValue v = read_outside_key(output, c.key, kMaxTriggerBytes, KeyCoding::Wrapper, true);
    EXPECT_EQ(v.outcome, c.outcome) << c.key << ": " << v.error;
    if (c.outcome == Outcome::Value) {
      EXPECT_EQ(v.value, "yes");
    }
  }
  EXPECT_TRUE(clock.sleeps().empty());  // none of them is a lost connection
  server.kill();
  // With retries off, a lost server is reported after no pause at all. In both forms the loss
  // comes back as an outcome and the stop callback stays silent.
  EXPECT_EQ(read_outside_key(output, "good", 64, KeyCoding::Wrapper, false).outcome, Outcome::Lost);
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(read_outside_key(output, "good", 64, KeyCoding::Wrapper, true).outcome, Outcome::Lost);
  EXPECT_FALSE(clock.sleeps().empty());  // tried again for the client's time-out
  EXPECT_TRUE(stops.empty());
}

TEST_P(OutsideKeysTest, TheAgentVersionIsEmptyUnlessItIsAShortText) {
  ASSERT_TRUE(output.client().set(kAgentVersionKey, "1.4.2"));
  EXPECT_EQ(readVersion(output), "1.4.2");
  // One byte over the limit gives the empty text, not a version cut short.
  ASSERT_TRUE(output.client().set(kAgentVersionKey, std::string(kMaxVersionBytes + 1, 'v')));
  EXPECT_EQ(readVersion(output), "");
  // The key still holds a string, and Redis refuses RPUSH on a string, so it has to go first for
  // the list case to be a list.
  ASSERT_TRUE(output.client().command({"DEL", kAgentVersionKey}));
  ASSERT_TRUE(output.client().command({"RPUSH", kAgentVersionKey, "1.4.2"}));
  EXPECT_EQ(readVersion(output), "");
  EXPECT_TRUE(stops.empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, OutsideKeysTest, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "PassThrough" : "Enciphered"; });

TEST(KeyWarnings, OncePerKeyAndCauseWhateverTheLength) {
  KeyWarnings w;
  EXPECT_TRUE(w.first("QVX", "a value of 100 bytes, more than the 64 bytes taken"));
  // Only the number differs from the line before (2000 for 100), so it counts as the same cause. A
  // sender that varies its length cannot fill the log.
  EXPECT_FALSE(w.first("QVX", "a value of 2000 bytes, more than the 64 bytes taken"));
  EXPECT_TRUE(w.first("QVX", "WRONGTYPE Operation against a key"));
  EXPECT_TRUE(w.first("Sensors-CPU", "WRONGTYPE Operation against a key"));
  EXPECT_FALSE(w.first("Sensors-CPU", "WRONGTYPE Operation against a key"));
  // A bounded memory of causes: beyond it, nothing more is written.
  KeyWarnings many;
  // The keys differ in their count of x's, not in a number, so they stay distinct even where
  // digits are ignored, and each one takes a place in the memory.
  for (std::size_t i = 0; i < kMaxKeyWarnings; ++i) EXPECT_TRUE(many.first("k" + std::string(i + 1, 'x'), "c"));
  EXPECT_FALSE(many.first("another", "c"));
}

}  // namespace
}  // namespace Dispatra
