#include "SafeRedis_Core/ShutdownListener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <sstream>
#include <thread>

#include "SafeRedis_Core/BusCipher.h"
#include "SafeRedis_Core/ProcessValues.h"
#include "SafeRedis_Core/SwitchTable.h"
#include "helpers/CryptoModes.h"
#include "support/ProgramRunner.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

using namespace SafeRedis;
using BusTestHelpers::mode_name;
using TestSupport::RedisServer;

namespace {

using namespace std::chrono_literals;

// A sleeper that takes no time: at each pause it passes on to standard error
// what the listener wrote to (captured) standard output since the last pause
// as "stdout: ...", notes "pause N", then plays the next step of a script
// against the server.
class ScriptedSleeper final : public Support::Sleeper {
 public:
  ScriptedSleeper(RedisClient client, const RedisServer& server, std::vector<std::string> steps,
                  std::ostringstream& stdout_text)
      : client_(std::move(client)), server_(server), steps_(std::move(steps)),
        stdout_text_(stdout_text) {}

  bool sleep_for(std::chrono::nanoseconds d, std::stop_token) override {
    if (!stdout_text_.str().empty()) {
      std::cerr << "stdout: " << stdout_text_.str();
      stdout_text_.str("");
    }
    std::cerr << "pause " << ++count_ << " of " << d.count() / 1'000'000'000 << "s" << std::endl;
    if (next_ < steps_.size()) play(steps_[next_++]);
    return true;
  }

  // "kill": drop the listener's subscription; "resubscribed:<text>": publish
  // <text> once the listener has subscribed again; anything else: publish it.
  void play(const std::string& step) {
    if (step == "kill") {
      (void)server_.command({"CLIENT", "KILL", "TYPE", "pubsub"});
    } else if (step.rfind("resubscribed:", 0) == 0) {
      publisher_ = std::jthread([this, text = step.substr(13)] {
        if (server_.wait_for_subscribers(kActivationChannel)) {
          (void)client_.publish(kActivationChannel, text);
        }
      });
    } else {
      (void)client_.publish(kActivationChannel, step);
    }
  }

 private:
  RedisClient client_;
  const RedisServer& server_;
  std::vector<std::string> steps_;
  std::ostringstream& stdout_text_;
  std::size_t next_ = 0;
  int count_ = 0;
  std::jthread publisher_;
};

class ShutdownListenerDeathTest : public ::testing::TestWithParam<bool> {
 protected:
  RedisServer server;
};

// The near misses keep the listener alive (a 3 s pause after each, one
// after the receive error too, which goes to standard output as one line),
// "Terminate" sent during a pause ends it right after that pause, in both
// crypto modes, on the same plain message.
TEST_P(ShutdownListenerDeathTest, EndsOnlyOnTheExactPlainTerminate) {
  const bool pass = GetParam();
  auto listen = [&] {
    set_process_values(pass ? kPassThroughCrypto : "None", "aa:bb:cc:dd:ee:ff_NexiloPlus",
                       "listener-api-key");
    RedisClient client(server.address());
    std::ostringstream stdout_text;
    std::cout.rdbuf(stdout_text.rdbuf());  // this child process ends in the listener
    // An enciphered "Terminate" goes to another channel and is not heard.
    ScriptedSleeper sleeper(client, server,
                            {"Terminate\n", "TerminateX", "kill", "resubscribed:Terminate"},
                            stdout_text);
    std::jthread first([&] {
      if (server.wait_for_subscribers(kActivationChannel)) {
        (void)client.publish(Custom_encrypt(bus_key(), kActivationChannel),
                             Custom_encrypt(bus_key(), "Terminate"));
        (void)client.publish(kActivationChannel, "terminate");
      }
    });
    SubscribeRegister(client, sleeper);
  };
  EXPECT_EXIT(listen(), ::testing::ExitedWithCode(2),
              "pause 1 of 3s\npause 2 of 3s\npause 3 of 3s\n"
              "stdout: redis 127\\.0\\.0\\.1:[0-9]+: [^\n]+\n"
              "pause 4 of 3s\n"
              "Terminate command received. Ending module\n$");
}

INSTANTIATE_TEST_SUITE_P(Modes, ShutdownListenerDeathTest, ::testing::Values(true, false),
                         mode_name);

// The listener in a program of its own, as a module runs it.
class ShutdownListenerProgram : public ::testing::TestWithParam<bool> {
 protected:
  RedisServer server;
  TestSupport::TempDir dir;
};

TEST_P(ShutdownListenerProgram, TerminateEndsTheProgramWithStatusTwo) {
  dir.write("config/config.json", R"({"General":{"APIkey":"program-api-key"}})");
  TestSupport::ProgramRunner::Options o;
  if (GetParam()) o.args = {"-crypto", kPassThroughCrypto};
  o.args.insert(o.args.end(), {"listen", server.address()});
  o.cwd = dir.path();
  TestSupport::ProgramRunner listener(QVX_BUS_PEER, o);
  ASSERT_TRUE(server.wait_for_subscribers(kActivationChannel)) << listener.errors();
  EXPECT_FALSE(listener.wait_exit(0ms));
  ASSERT_EQ(server.command({"PUBLISH", kActivationChannel, "Terminate"}), "1");
  auto status = listener.wait_exit(20s);
  EXPECT_EQ(status ? TestSupport::exit_code(*status) : -1, 2);
  EXPECT_EQ(listener.errors(), "Terminate command received. Ending module\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, ShutdownListenerProgram, ::testing::Values(true, false),
                         mode_name);

}  // namespace
