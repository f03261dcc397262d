#pragma once
// Starting and stopping the processes a test runs (servers, programs under
// test): one fork/exec for all fixtures, so each child gets the same care.
// The child asks for a signal when the test process dies, so nothing a
// crashed test started keeps running; it starts with no blocked or ignored
// signals and with none of the test's other open descriptors.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace TestSupport {

struct SpawnOptions {
  // argv[0] is the program: a path, or a name looked up in the test's PATH.
  std::vector<std::string> argv;
  // "NAME=value" entries; nothing: the test's own environment.
  std::optional<std::vector<std::string>> env;
  // Empty: the test's working directory.
  std::filesystem::path cwd;
  // Standard output and error are appended to this file; empty: discarded.
  std::filesystem::path log;
  // When set (>= 0), these descriptors become standard output and error
  // instead of `log`. They are the parent's: it closes them itself.
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Run in a process group of its own (its id is the child's pid), so the
  // whole group can be signalled at once.
  bool own_group = false;
  // Sent to the child when the thread that started it ends (for a test, the
  // process: start children from the test's main thread).
  int death_signal = SIGTERM;
};

// The command that runs `argv` on this host: `argv` itself, except in a
// cross build whose tests run under an emulator, where a program built for
// the same machine as the test (one of this build's own programs) is
// preceded by that emulator's command. Host programs (servers, shells,
// scripts) run as they are.
std::vector<std::string> host_command(std::vector<std::string> argv);

// True when the tests run under a user-mode emulator (a cross build). Such
// an emulator runs a program's vfork as a plain fork: posix_spawn then
// reports success even for a program that cannot be run (the child ends
// with status 127), where a board reports the error itself.
bool emulated();

// Starts the child (through host_command) with standard input on /dev/null. Throws
// std::runtime_error when it cannot be forked or the program cannot be run
// (the child is reaped then).
pid_t spawn(const SpawnOptions& options);

// Sends `first` (by default SIGTERM), waits up to `grace` for the child to
// end, then SIGKILLs it, and always reaps it. The raw wait status, or
// nothing when `pid` was not (or no longer) a child of ours.
std::optional<int> stop(pid_t pid, std::chrono::milliseconds grace, int first = SIGTERM);

// Reaps the child if it has ended, without waiting: its raw wait status, or
// nothing while it runs. A pid that is not (or no longer) our child counts
// as ended, with status -1.
std::optional<int> exited(pid_t pid);

// Pauses a process with SIGSTOP for a scope: the constructor returns once it
// is stopped (throws std::runtime_error when that does not happen within
// 10 s); resume() or the destructor sends SIGCONT, so a test that ends early
// on a failed assertion still leaves a process its fixture can stop.
class ScopedPause {
 public:
  explicit ScopedPause(pid_t pid);
  ~ScopedPause();
  ScopedPause(const ScopedPause&) = delete;
  ScopedPause& operator=(const ScopedPause&) = delete;

  void resume();

 private:
  pid_t pid_;
};

}  // namespace TestSupport
