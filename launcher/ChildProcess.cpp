/*
 * Starts a program with its standard error, and on request its standard output, on pipes, and
 * gives it one waiter thread. That thread reads the pipes until the child ends, empties them,
 * reaps the child, records its status and then calls on_end. The waiter and the callers share the
 * ChildProcess, whose mutex covers the error tail, the flags and the status. ChildWaiters keeps
 * the threads and joins finished ones at the next start, the rest in its destructor.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace launcher {
namespace child_process {
namespace {

void keep_tail(std::string& tail, const char* data, std::size_t n) {
  tail.append(data, n);
  // Cuts from the front so the newest bytes stay: 65,000 kept bytes plus 4,096 new ones make
  // 69,096, so the first 3,560 go and 65,536 remain.
  if (tail.size() > kStderrTail) tail.erase(0, tail.size() - kStderrTail);
}

// True when the child has ended (it stays a zombie: nothing is collected,
// so its pid cannot be reused yet).
bool has_ended(pid_t pid, bool block) {
  siginfo_t info{};
  int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  for (;;) {
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, flags);
    // With WNOHANG, waitid also returns 0 while the child still runs, but then si_pid stays 0, so
    // the comparison tells the two cases apart.
    if (rc == 0) return info.si_pid == pid;
    if (errno == EINTR) continue;
    return true;  // ECHILD: nothing left to wait for
  }
}

}  // namespace
}  // namespace child_process

bool ChildProcess::exited() const {
  std::lock_guard lock(mutex_);
  return exited_;
}

int ChildProcess::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::string ChildProcess::error_output() const {
  std::lock_guard lock(mutex_);
  return stderr_tail_;
}

Support::Status ChildProcess::signal(int sig) {
  std::lock_guard lock(mutex_);
  if (exited_) return Support::Error::failure("process already finished");
  if (::kill(pid_, sig) != 0) return Support::Error::failure(strerror(errno));
  if (sig == SIGKILL) killed_ = true;
  return {};
}

bool ChildProcess::killed_by_launcher() const {
  std::lock_guard lock(mutex_);
  return killed_;
}

ChildWaiters::~ChildWaiters() {
  std::lock_guard lock(mutex_);
  // The waiter lambda takes no stop token, so each join lasts until that child has ended and its
  // on_end has returned.
  waiters_.clear();  // joins
}

// The caller holds mutex_. Erasing joins the thread, which is brief because done is set by its
// last statement.
void ChildWaiters::prune() {
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (it->done->load()) it = waiters_.erase(it);
    else ++it;
  }
}

Support::Result<std::shared_ptr<ChildProcess>> ChildWaiters::start(SpawnRequest request, OnEnd on_end,
                                                                  OnLine on_line) {
  int err_fds[2];
  if (::pipe2(err_fds, O_CLOEXEC) != 0) {
    return Support::Error::failure(std::string("pipe: ") + strerror(errno));
  }
  int out_fds[2] = {-1, -1};
  if (on_line && ::pipe2(out_fds, O_CLOEXEC) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(err_fds[0]);
    ::close(err_fds[1]);
    return Support::Error::failure(std::string("pipe: ") + strerror(e));
  }
  request.stderr_fd = err_fds[1];
  if (on_line) request.stdout_fd = out_fds[1];
  auto pid = spawn_process(request);
  ::close(err_fds[1]);
  // The parent must give up its write ends, or its reads would never see end of file.
  if (on_line) ::close(out_fds[1]);
  if (!pid) {
    ::close(err_fds[0]);
    if (on_line) ::close(out_fds[0]);
    return pid.error();
  }
  auto child = std::make_shared<ChildProcess>(pid.value());
  auto done = std::make_shared<std::atomic<bool>>(false);

  std::jthread thread([child, done, err_fd = err_fds[0], out_fd = out_fds[0], on_end = std::move(on_end),
                       on_line = std::move(on_line)] {
    char buf[4096];
    // The current line of the standard output (what follows its first
    // kOutputLineBytes is dropped).
    std::string line;
    // A line may span reads: "ab" followed by "c\nd" passes on "abc" and keeps "d" for the next
    // read.
    auto take_output = [&](const char* data, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        if (data[i] == '\n') {
          on_line(line);
          line.clear();
        } else if (line.size() < kOutputLineBytes) {
          line.push_back(data[i]);
        }
      }
    };
    auto take = [&](int fd, const char* data, std::size_t n) {
      if (fd == out_fd) {
        take_output(data, n);
        return;
      }
      std::lock_guard lock(child->mutex_);
      child_process::keep_tail(child->stderr_tail_, data, n);
    };
    // Reads what `fd` holds; returns false at end of file (every writer gone).
    auto drain = [&](int fd, bool nonblocking) {
      if (nonblocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          take(fd, buf, static_cast<std::size_t>(n));
          // Only one read per poll result here, since a second could block on an empty pipe.
          if (!nonblocking) return true;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && errno == EAGAIN;
      }
    };
    // Drain while the child runs. A grandchild may hold a pipe open after
    // the child ended, so the end of the child is checked between reads.
    int fds[2] = {err_fd, out_fd};
    bool open[2] = {true, out_fd >= 0};
    for (;;) {
      pollfd p[2];
      nfds_t count = 0;
      for (int i = 0; i < 2; ++i) {
        if (open[i]) p[count++] = pollfd{fds[i], POLLIN, 0};
      }
      if (count == 0) {
        child_process::has_ended(child->pid(), true);
        break;
      }
      // The 100 ms limit lets the end of the child be noticed even when a silent pipe is held
      // open.
      if (::poll(p, count, 100) > 0) {
        for (nfds_t k = 0; k < count; ++k) {
          if ((p[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
          if (!drain(p[k].fd, false)) open[p[k].fd == err_fd ? 0 : 1] = false;
        }
      }
      if (child_process::has_ended(child->pid(), false)) break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      // Collects what was written between the last read and the child's end. It must not block, as
      // a grandchild may still hold the write end.
      if (open[i]) drain(fds[i], true);
      ::close(fds[i]);
    }
    if (on_line && !line.empty()) on_line(line);

    int status = 0;
    {
      // The reap and exited_ change under one lock, so signal() cannot run between them. The child
      // has already ended, so waitpid does not wait for it.
      std::lock_guard lock(child->mutex_);
      while (::waitpid(child->pid(), &status, 0) < 0 && errno == EINTR) {
      }
      child->exited_ = true;
      child->status_ = status;
    }
    // Called without the child's lock, so the callback can use the child's methods, and exited()
    // is already true.
    if (on_end) on_end(ChildEnd{child, status, child->error_output()});
    done->store(true);
  });

  std::lock_guard lock(mutex_);
  prune();
  waiters_.push_back(Waiter{std::move(thread), done});
  return child;
}

}  // namespace launcher
