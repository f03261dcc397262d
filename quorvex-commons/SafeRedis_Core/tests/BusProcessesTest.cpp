// Two programs of one agent on one machine exchange keys and messages through
// the wrapper on a real server, enciphered and in pass-through mode.

#include <gtest/gtest.h>

#include "SafeRedis_Core/SafeRedis.h"
#include "helpers/CryptoModes.h"
#include "helpers/Hex.h"
#include "support/ProgramRunner.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

using namespace SafeRedis;
using BusTestHelpers::to_hex;
using BusTestHelpers::mode_name;
using TestSupport::ProgramRunner;
using TestSupport::RedisServer;

namespace {

using namespace std::chrono_literals;

const std::string kApiKey = "two-process-api-key";

class BusProcessesTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir.write("config/config.json", R"({"General":{"APIkey":")" + kApiKey + R"("}})");
    // The same values the programs derive on this machine.
    Switches().reset_to_defaults();
    set_process_values(pass() ? kPassThroughCrypto : "None", deviceMAC(), kApiKey);
  }
  bool pass() const { return GetParam(); }
  std::string wire(const std::string& text) const {
    return pass() ? text : Custom_encrypt(bus_key(), text);
  }
  std::vector<std::string> args(std::vector<std::string> rest) const {
    std::vector<std::string> a;
    if (pass()) a = {"-crypto", kPassThroughCrypto};
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
  }
  // A peer started in the agent folder (it reads config/ from there).
  ProgramRunner start(const std::vector<std::string>& rest) const {
    ProgramRunner::Options o;
    o.args = args(rest);
    o.cwd = dir.path();
    return ProgramRunner(QVX_BUS_PEER, o);
  }
  // The exit code of a peer, or -1 when it did not end normally in time.
  static int exit_code(ProgramRunner& p, std::chrono::milliseconds timeout) {
    auto status = p.wait_exit(timeout);
    return status ? TestSupport::exit_code(*status) : -1;
  }
  int run(const std::vector<std::string>& rest, std::string* out = nullptr) {
    ProgramRunner p = start(rest);
    int code = exit_code(p, 30s);
    if (out) *out = p.output();
    EXPECT_EQ(p.errors(), "");
    return code;
  }

  TestSupport::ScopedEnv no_env_key{"api_key", nullptr};  // children inherit the environment
  RedisServer server;
  TestSupport::TempDir dir;
};

TEST_P(BusProcessesTest, PublishInOneProgramReceiveInAnother) {
  const std::string second = std::string("zero\0inside, then more bytes", 28);
  ProgramRunner receiver = start({"receive", server.address(), "c", "2"});
  ASSERT_TRUE(TestSupport::wait_for([&] { return receiver.output().starts_with("subscribed\n"); },
                                    20s))
      << receiver.output() << receiver.errors();
  // What goes over the wire, seen by a plain subscriber on the raw name.
  Subscription raw = RedisClient(server.address()).subscribe(wire("c")).value();
  if (!pass()) {
    EXPECT_EQ(wire("c").size(), 8u);
  }

  EXPECT_EQ(run({"publish", server.address(), "c", to_hex("ok")}), 0);
  EXPECT_EQ(run({"publish", server.address(), "c", to_hex(second)}), 0);
  ASSERT_EQ(exit_code(receiver, 30s), 0) << receiver.output();
  EXPECT_EQ(receiver.output(), "subscribed\n" + to_hex("ok") + "\n" + to_hex(second) + "\n");
  auto on_wire = raw.receive_for(10s);
  ASSERT_TRUE(on_wire.ok());
  EXPECT_EQ(on_wire.value(), wire("ok"));
}

TEST_P(BusProcessesTest, SetInOneProgramGetInAnother) {
  ASSERT_EQ(run({"set", server.address(), "abc", to_hex("shared value")}), 0);
  EXPECT_EQ(server.keys(), std::vector<std::string>{wire("abc")});
  std::string out;
  ASSERT_EQ(run({"get", server.address(), "abc"}, &out), 0);
  EXPECT_EQ(out, to_hex("shared value") + "\n");
  // And this process reads it with the same derivation.
  EXPECT_EQ(Get(RedisClient(server.address()), "abc", Custom_decrypt).value_or(""),
            "shared value");
}

INSTANTIATE_TEST_SUITE_P(Modes, BusProcessesTest, ::testing::Values(true, false),
                         mode_name);

}  // namespace
