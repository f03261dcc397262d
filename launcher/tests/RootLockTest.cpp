// One launcher per agent root: the lock, its refusal and its release.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "RootLock.h"
#include "support/FileSizeLimit.h"
#include "support/PlantedFifo.h"
#include "support/TempDir.h"

namespace launcher {
namespace {

// A FIFO planted at the lock's name: refused at once with a clear reason,
// nothing waits for a peer at its other end.
TEST(RootLock, AFifoAtTheLocksNameIsRefusedAtOnce) {
  TestSupport::TempDir dir("root-lock");
  const auto file = dir.path() / "launcher.lock";
  TestSupport::PlantedFifo fifo(file);
  RootLockRefusal refusal;
  auto taken = take_root_lock(file, &refusal);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(refusal.error, "it is not a regular file");
  EXPECT_EQ(taken.error().text, "cannot open " + file.string() + ": it is not a regular file");
  EXPECT_FALSE(fifo.released());
}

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

// The holder started on a full disk: its pid never reached the file, and
// the refusal still names it.
TEST(RootLock, AHolderWhosePidCouldNotBeWrittenIsStillNamed) {
  TestSupport::TempDir dir("root-lock");
  const auto file = dir.path() / "launcher.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    TestSupport::FileSizeLimit full(0);
    auto lock = take_root_lock(file);
    char ok = lock.ok() ? 'y' : 'n';
    (void)::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, 'y');
  EXPECT_EQ(dir.read("launcher.lock"), "");  // the disk took no pid

  RootLockRefusal refusal;
  auto second = take_root_lock(file, &refusal);
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(refusal.holder, holder);
  EXPECT_NE(root_lock_message("/srv/agent", "data/launcher.lock", refusal)
                .find("another launcher (pid " + std::to_string(holder) + ")"),
            std::string::npos);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // Released with its holder.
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
