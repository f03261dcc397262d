// Whether the agent's folders can be written, told once per cause: a disk
// that fills while the agent runs is simulated by a file size limit.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "StorageCheck.h"
#include "support/FileSizeLimit.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"

namespace launcher {
namespace {
namespace fs = std::filesystem;

TEST(StorageCheck, AFolderThatFillsWhileRunningIsToldOncePerCauseAndWhenItRecovers) {
  TestSupport::TempDir dir("storage-check");
  fs::create_directories(dir.path() / "data/logs");
  std::vector<std::string> said;
  StorageWatch watch({dir.path() / "data", dir.path() / "data/logs"},
                     [&](const std::string& line) { said.push_back(line); });
  EXPECT_TRUE(watch.check());
  EXPECT_TRUE(said.empty());
  {
    TestSupport::FileSizeLimit full(0);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(watch.check());
  }
  const std::string data = (dir.path() / "data").string();
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0], "[!] " + data + " cannot be written (File too large): the agent's log lines and records "
                                     "there are lost until it can");
  EXPECT_EQ(said[1].rfind("[!] " + data + "/logs cannot be written (File too large)", 0), 0u) << said[1];
  EXPECT_TRUE(watch.check());
  ASSERT_EQ(said.size(), 4u);
  EXPECT_EQ(said[2], "[*] " + data + " can be written again");
  // Another cause is told anew.
  fs::remove_all(dir.path() / "data/logs");
  EXPECT_FALSE(watch.check());
  EXPECT_FALSE(watch.check());
  ASSERT_EQ(said.size(), 5u);
  EXPECT_EQ(said[4].rfind("[!] " + data + "/logs cannot be written (No such file or directory)", 0), 0u)
      << said[4];
  // Nothing of the probe is left behind.
  for (const auto& e : fs::directory_iterator(dir.path() / "data")) ADD_FAILURE() << e.path();
}

TEST(StorageCheck, TheProbeFollowsNoLinkPlantedAtItsName) {
  TestSupport::TempDir dir("storage-probe");
  dir.write("outside", "keep me");
  fs::create_directories(dir.path() / "data");
  fs::create_symlink(dir.path() / "outside", dir.path() / "data" / (".write-probe-" + std::to_string(::getpid())));
  EXPECT_TRUE(probe_writable(dir.path() / "data").ok());
  EXPECT_EQ(dir.read("outside"), "keep me");
  EXPECT_TRUE(fs::is_empty(dir.path() / "data"));
}

TEST(StorageCheck, TheWatchLooksEveryPeriodUntilStopped) {
  TestSupport::ManualClock clock;
  int probes = 0;
  std::stop_source stop;
  StorageWatch watch({"data"}, [](const std::string&) {}, [&](const fs::path&) -> Support::Status {
    if (++probes == 3) stop.request_stop();
    return {};
  });
  watch.run(clock, stop.get_token());
  EXPECT_EQ(probes, 3);
  // A pause before each look, and the one the stop ended.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>(4, kStorageCheckPeriod)));
}

}  // namespace
}  // namespace launcher
