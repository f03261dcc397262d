// One launcher per agent root: the lock, its refusal and its release.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "RootLock.h"
#include "support/TempDir.h"

namespace launcher {
namespace {

TEST(RootLock, HeldOnceAndReleasedWithItsHolder) {
  TestSupport::TempDir dir("root-lock");
  const auto file = dir.path() / "launcher.lock";
  auto first = take_root_lock(file);
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_EQ(dir.read("launcher.lock"), std::to_string(::getpid()) + "\n");
  // Only close-on-exec: no program started keeps the root held.
  EXPECT_NE(::fcntl(first.value(), F_GETFD) & FD_CLOEXEC, 0);

  RootLockRefusal refusal;
  auto second = take_root_lock(file, &refusal);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(refusal.holder, ::getpid());
  std::string message = root_lock_message("/srv/agent", "data/launcher.lock", refusal);
  EXPECT_NE(message.find("The agent root /srv/agent is in use by another launcher (pid " +
                         std::to_string(::getpid()) + "), which holds data/launcher.lock"),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("Nothing was started"), std::string::npos);

  ::close(first.value());
  auto third = take_root_lock(file);
  ASSERT_TRUE(third.ok()) << third.error().text;
  ::close(third.value());
}

TEST(RootLock, AFileThatCannotBeOpenedIsSaidSo) {
  RootLockRefusal refusal;
  auto lock = take_root_lock("/nonexistent-folder/launcher.lock", &refusal);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(refusal.holder, 0);
  EXPECT_NE(root_lock_message("/srv/agent", "data/launcher.lock", refusal).find("No such file or directory"),
            std::string::npos);
}

}  // namespace
}  // namespace launcher
