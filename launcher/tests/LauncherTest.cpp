// Pieces of the main sequence that need no running agent.

#include <gtest/gtest.h>
#include <time.h>

#include "Launcher.h"
#include "support/TempDir.h"

namespace launcher {
namespace {

TEST(MainSequence, FixedInstantInTheLocalZone) {
  TestSupport::ScopedEnv tz("TZ", "UTC");
  tzset();
  EXPECT_EQ(fixed_instant_text(), "2009-11-10 12:40:52.039812612 +0000 UTC");
}

TEST(MainSequence, ArgvParentDirectory) {
  TestSupport::TempDir dir;
  std::filesystem::create_directories(dir.path() / "root/bin");
  TestSupport::ScopedCwd cwd(dir.path() / "root");
  auto canonical = std::filesystem::canonical(dir.path());
  EXPECT_EQ(std::filesystem::canonical(argv_parent_dir("bin/launcher")), canonical / "root");
  EXPECT_EQ(std::filesystem::canonical(argv_parent_dir("./bin/launcher")), canonical / "root");
  // Started as ./launcher from inside a folder: the folder above it.
  EXPECT_EQ(std::filesystem::canonical(argv_parent_dir("launcher")), canonical);
  EXPECT_EQ(argv_parent_dir("/opt/agent/bin/launcher"), std::filesystem::path("/opt/agent"));
}

}  // namespace
}  // namespace launcher
