#pragma once
// One started child: its pid, whether its waiter has collected it, and the
// last 64 KiB of its error output. The waiter drains the error pipe all the
// time (a child blocks once the pipe is full) and reaps the child; signals
// are sent only under the same lock and only while the child has not been
// collected, so a pid that the system has handed to a new process is never
// signalled.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Process.h"
#include "Support_Core/Result.h"

namespace launcher {

inline constexpr std::size_t kStderrTail = 64 * 1024;
// A line of a child's standard output that is passed on is cut to this
// many bytes (the rest of it, up to its line break, is dropped).
inline constexpr std::size_t kOutputLineBytes = 1024;

class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  pid_t pid() const { return pid_; }
  // True once the waiter has collected the child.
  bool exited() const;
  // Raw wait status (valid once exited()).
  int status() const;
  // The kept tail of the error output.
  std::string error_output() const;

  // Sends `sig` unless the child has been collected. Fails with the system's
  // error, or with "process already finished".
  Support::Status signal(int sig);
  // True once the launcher has sent it SIGKILL (its end is then no failure
  // of its own).
  bool killed_by_launcher() const;

 private:
  friend class ChildWaiters;
  const pid_t pid_;
  mutable std::mutex mutex_;  // guards the reap and every signal
  bool exited_ = false;
  bool killed_ = false;
  int status_ = 0;
  std::string stderr_tail_;
};

// What the waiter reports when a child ends.
struct ChildEnd {
  std::shared_ptr<ChildProcess> child;
  int status = 0;            // raw wait status
  std::string error_output;  // tail of what it wrote to standard error
};

// Starts children and owns their waiter tasks. The destructor waits for the
// waiters, so the children must have ended (been killed) by then.
class ChildWaiters {
 public:
  using OnEnd = std::function<void(const ChildEnd&)>;
  // One line of the child's standard output, without its line break.
  using OnLine = std::function<void(const std::string&)>;
  ChildWaiters() = default;
  ~ChildWaiters();
  ChildWaiters(const ChildWaiters&) = delete;
  ChildWaiters& operator=(const ChildWaiters&) = delete;

  // Starts `request` with its error output on a pipe (the request's stderr_fd
  // is ignored) and a waiter that calls `on_end` when the child has ended.
  // With `on_line`, its standard output goes on a pipe too (the request's
  // stdout_fd is ignored) and the waiter passes each line to `on_line` as
  // it comes (cut to kOutputLineBytes; a last line without a line break
  // once the child has ended), on the waiter's task, before `on_end`.
  Support::Result<std::shared_ptr<ChildProcess>> start(SpawnRequest request, OnEnd on_end,
                                                       OnLine on_line = nullptr);

 private:
  struct Waiter {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void prune();
  std::mutex mutex_;
  std::list<Waiter> waiters_;
};

}  // namespace launcher
