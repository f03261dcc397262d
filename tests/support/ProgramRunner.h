#pragma once
// Runs a program for a test: arguments, environment and working directory
// as given, its standard output and error collected, bounded waits, signals.
// The program runs in a process group of its own; the destructor kills the
// whole group (the program and every child it left in it) and collects the
// program, so no test leaves a process behind. Should the test process die
// first, the program gets SIGKILL (start it from the test's main thread:
// the signal follows the thread that started it).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace TestSupport {

class ProgramRunner {
 public:
  struct Options {
    std::vector<std::string> args;                              // after the program name
    std::vector<std::pair<std::string, std::string>> set_env;   // added or replaced
    std::vector<std::string> unset_env;                         // removed
    std::filesystem::path cwd;                                  // empty: the test's
  };

  // Starts `program` (an absolute or relative path, or a name looked up in
  // PATH). Throws std::runtime_error when it cannot be started.
  ProgramRunner(std::string program, Options options);
  ~ProgramRunner();
  ProgramRunner(const ProgramRunner&) = delete;
  ProgramRunner& operator=(const ProgramRunner&) = delete;

  pid_t pid() const { return pid_; }

  // What the program wrote so far.
  std::string output() const;
  std::string errors() const;

  // Waits until the standard output holds `text`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const;

  // Waits for the program's end; its raw wait status, or nothing on time-out.
  // Once it has ended, output() and errors() hold all it wrote (the wait
  // also lets the pipes drain, unless a process it left behind keeps them
  // open).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool exited() const { return status_.has_value(); }

  // Sends `sig` to the program (not its group) while it runs.
  void signal(int sig);
  // SIGKILL to the whole group, then collects the program.
  void kill_all();

 private:
  void reader(int fd, std::string* sink);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;  // guards out_ and err_
  std::string out_;
  std::string err_;
  std::atomic<int> open_pipes_{2};  // readers that have not seen end-of-file
  std::jthread out_thread_;
  std::jthread err_thread_;
};

// The exit code of a raw wait status; -1 when the program did not exit normally.
int exit_code(int wait_status);

// How many times `what` stands in `text` (overlaps counted), e.g. how often a
// program has written a line so far.
std::size_t occurrences(const std::string& text, const std::string& what);

// True when no process with `pid` runs any more (a zombie counts as gone).
bool process_gone(pid_t pid);

}  // namespace TestSupport
