// Shift model sets in a temporary data/models, and the shift listener
// against a real Redis server.

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "SafeRedis_Core/RedisClient.h"
#include "ShiftModels.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

namespace launcher {
namespace {
namespace fs = std::filesystem;

class ShiftModelsTest : public ::testing::Test {
 protected:
  ShiftModelsTest() {
    fs::create_directories(dir_.path() / "logs");
    dir_.write("models/model_1", "one-a");
    dir_.write("models/buffer", "one-b");
    dir_.write("models/CV/7/CVmodel.pt", "vision");
  }
  std::string log_text() {
    std::string all;
    for (const auto& e : fs::directory_iterator(dir_.path() / "logs")) all += dir_.read("logs/" + e.path().filename().string());
    return all;
  }
  TestSupport::TempDir dir_;
  LauncherLog log_{dir_.path() / "logs"};
  std::ostringstream out_;
  ShiftModels shifts_{dir_.path() / "models", log_, out_};
};

TEST_F(ShiftModelsTest, SwitchesFileTheLoadedSetAndPlaceTheRequestedOne) {
  dir_.write("models/3/model_1", "three");
  // Two ids before the switch: it goes straight to the last one; the same
  // id again changes nothing.
  EXPECT_TRUE(shifts_.on_message("2"));
  EXPECT_TRUE(shifts_.on_message("3"));
  EXPECT_FALSE(shifts_.on_message("3"));
  ASSERT_TRUE(shifts_.changed());
  shifts_.pack();
  shifts_.unpack();
  shifts_.mark_loaded();
  EXPECT_EQ(dir_.read("models/1/model_1"), "one-a");
  EXPECT_EQ(dir_.read("models/1/buffer"), "one-b");
  EXPECT_EQ(dir_.read("models/model_1"), "three");
  EXPECT_FALSE(fs::exists(dir_.path() / "models/3/model_1"));
  EXPECT_FALSE(fs::exists(dir_.path() / "models/2"));
  EXPECT_EQ(dir_.read("models/CV/7/CVmodel.pt"), "vision");  // folders never move
  EXPECT_FALSE(shifts_.changed());
  std::string log = log_text();
  EXPECT_NE(log.find("[-] Shift Mode Changing: 2\n"), std::string::npos);
  EXPECT_NE(log.find("[-] Shift Mode Changing: 3\n"), std::string::npos);
  EXPECT_NE(log.find("[-] Same Shift: 3\n"), std::string::npos);
  EXPECT_NE(log.find("[-] Shift Changed\n"), std::string::npos);
  EXPECT_EQ(out_.str(), "Shift Changed\n");

  // A new shift without a folder: the set is filed, nothing is placed.
  EXPECT_TRUE(shifts_.on_message("night-2"));
  shifts_.pack();
  shifts_.unpack();
  EXPECT_EQ(dir_.read("models/3/model_1"), "three");
  EXPECT_FALSE(fs::exists(dir_.path() / "models/model_1"));
  EXPECT_NE(log_text().find("[-] Creating new models for shift: night-2"), std::string::npos);
}

TEST_F(ShiftModelsTest, HostileIdsAreIgnoredAndEveryFileStays) {
  for (const char* id : {"", ".", "..", "./", "../x", "a/b", "/tmp", "1 ", "a\nb",
                         "0123456789012345678901234567890123456789012345678901234567890123x"}) {
    EXPECT_FALSE(shifts_.on_message(id)) << id;
  }
  EXPECT_FALSE(shifts_.changed());
  shifts_.pack();
  EXPECT_EQ(dir_.read("models/1/model_1"), "one-a");
  shifts_.unpack();
  EXPECT_EQ(dir_.read("models/model_1"), "one-a");  // placed back from shift 1
  std::string log = log_text();
  EXPECT_NE(log.find("[!] Shift id ignored (not a plain name): \"a\\nb\""), std::string::npos);
  EXPECT_EQ(log.find("Shift Mode Changing"), std::string::npos);
  EXPECT_TRUE(is_plain_shift_id(std::string(kMaxShiftIdBytes, 'A')));
}

TEST_F(ShiftModelsTest, MoveFileRefusesTheSameFileAndKeepsItsBytes) {
  auto same = MoveFile(dir_.path() / "models/model_1", dir_.path() / "models/./model_1");
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(dir_.read("models/model_1"), "one-a");
  fs::create_hard_link(dir_.path() / "models/model_1", dir_.path() / "link");
  EXPECT_FALSE(MoveFile(dir_.path() / "link", dir_.path() / "models/model_1").ok());
  EXPECT_EQ(dir_.read("models/model_1"), "one-a");
  auto missing = MoveFile(dir_.path() / "models/none", dir_.path() / "x");
  EXPECT_EQ(missing.error().text, "Couldn't open source file: No such file or directory");
}

TEST(ShiftListener, FollowsPlainMessagesOnOperation) {
  TestSupport::RedisServer server;
  TestSupport::TempDir dir;
  fs::create_directories(dir.path() / "logs");
  LauncherLog log(dir.path() / "logs");
  std::ostringstream out;
  ShiftModels shifts(dir.path() / "models", log, out);
  SafeRedis::RedisClient client(server.address());
  SafeRedis::Subscription sub(client, "Operation");
  ASSERT_TRUE(sub.open().ok());

  class NoPause : public Support::Sleeper {
   public:
    bool sleep_for(std::chrono::nanoseconds, std::stop_token stop) override { return !stop.stop_requested(); }
  } no_pause;
  std::stop_source stop;
  std::jthread task([&] { shifts.listen([&](std::stop_token s) { return sub.receive(s); }, no_pause, stop.get_token()); });
  server.command({"PUBLISH", "Operation", "2"});
  EXPECT_TRUE(TestSupport::wait_for([&] { return shifts.requested() == "2"; }, std::chrono::seconds(20)));
  EXPECT_EQ(shifts.loaded(), "1");
  stop.request_stop();
}

}  // namespace
}  // namespace launcher
