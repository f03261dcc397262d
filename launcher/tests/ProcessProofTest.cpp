// The proof that a pid is a process of a given program in a given folder,
// on the real /proc files of real processes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "ProcessProof.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace launcher {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A root with a program at bin/launcher (a copy of sleep) running in it.
class ProcessProofTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "bin");
    fs::create_directories(dir_.path() / "elsewhere");
    fs::copy_file("/bin/sleep", program());
    fs::copy_file("/bin/sleep", dir_.path() / "elsewhere/sleep");
    TestSupport::SpawnOptions o;
    o.argv = {program().string(), "600"};
    o.cwd = root();
    pid_ = TestSupport::spawn(o);
  }
  void TearDown() override {
    if (pid_ > 0) TestSupport::stop(pid_, 5s, SIGKILL);
  }
  fs::path root() const { return dir_.path() / "root"; }
  fs::path program() const { return root() / "bin/launcher"; }

  TestSupport::TempDir dir_;
  pid_t pid_ = -1;
};

TEST_F(ProcessProofTest, OnlyAProcessOfThatProgramInThatFolderIsProven) {
  EXPECT_EQ(prove_process(pid_, program(), root()), ProcessProof::Proven);
  // The same files named by other paths (a link to the root, ".." in it).
  fs::create_directory_symlink(root(), dir_.path() / "root-link");
  EXPECT_EQ(prove_process(pid_, dir_.path() / "root-link/bin/launcher", root() / "bin/.."), ProcessProof::Proven);
  // Another copy of the same program is another program; another folder,
  // the folder's parent included, another folder.
  EXPECT_EQ(prove_process(pid_, dir_.path() / "elsewhere/sleep", root()), ProcessProof::Other);
  EXPECT_EQ(prove_process(pid_, program(), dir_.path()), ProcessProof::Other);
  EXPECT_EQ(prove_process(pid_, program(), root() / "bin"), ProcessProof::Other);
  // Named files that are not there prove nothing.
  EXPECT_EQ(prove_process(pid_, root() / "bin/missing", root()), ProcessProof::Other);
  EXPECT_EQ(prove_process(pid_, program(), dir_.path() / "missing"), ProcessProof::Other);
  // This test is a process of another program.
  EXPECT_EQ(prove_process(::getpid(), program(), root()), ProcessProof::Other);
  EXPECT_EQ(prove_process(0, program(), root()), ProcessProof::Other);
  EXPECT_EQ(prove_process(-1, program(), root()), ProcessProof::Other);
  // Once it ended, its pid is no process of it.
  TestSupport::stop(pid_, 5s, SIGKILL);
  EXPECT_EQ(prove_process(pid_, program(), root()), ProcessProof::Other);
  pid_ = -1;
}

// Another user's process cannot be looked into: it may be the process
// named, so it is never taken for another.
TEST_F(ProcessProofTest, AProcessThatCannotBeLookedIntoIsUnreadable) {
  if (::geteuid() != 0) {
    struct stat st {};
    if (::stat("/proc/1", &st) != 0 || st.st_uid == ::getuid()) GTEST_SKIP() << "no process of another user here";
    EXPECT_EQ(prove_process(1, program(), root()), ProcessProof::Unreadable);
    return;
  }
  // As another user, the process started here (root's) is another user's.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(prove_process(pid_, program(), root()) == ProcessProof::Unreadable ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not seen as unreadable, 2: no other user";
}

}  // namespace
}  // namespace launcher
