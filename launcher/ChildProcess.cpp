#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace launcher {
namespace {

void keep_tail(std::string& tail, const char* data, std::size_t n) {
  tail.append(data, n);
  if (tail.size() > kStderrTail) tail.erase(0, tail.size() - kStderrTail);
}

// True when the child has ended (it stays a zombie: nothing is collected,
// so its pid cannot be reused yet).
bool has_ended(pid_t pid, bool block) {
  siginfo_t info{};
  int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  for (;;) {
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, flags);
    if (rc == 0) return info.si_pid == pid;
    if (errno == EINTR) continue;
    return true;  // ECHILD: nothing left to wait for
  }
}

}  // namespace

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
  waiters_.clear();  // joins
}

void ChildWaiters::prune() {
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (it->done->load()) it = waiters_.erase(it);
    else ++it;
  }
}

Support::Result<std::shared_ptr<ChildProcess>> ChildWaiters::start(SpawnRequest request,
                                                                  OnEnd on_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Support::Error::failure(std::string("pipe: ") + strerror(errno));
  }
  request.stderr_fd = fds[1];
  auto pid = spawn_process(request);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return pid.error();
  }
  auto child = std::make_shared<ChildProcess>(pid.value());
  auto done = std::make_shared<std::atomic<bool>>(false);
  int read_fd = fds[0];

  std::jthread thread([child, done, read_fd, on_end = std::move(on_end)] {
    int fd = read_fd;
    char buf[4096];
    auto drain = [&](bool nonblocking) {
      // Returns false at end of file (every writer gone).
      for (;;) {
        if (nonblocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          std::lock_guard lock(child->mutex_);
          keep_tail(child->stderr_tail_, buf, static_cast<std::size_t>(n));
          if (!nonblocking) return true;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && errno == EAGAIN;
      }
    };
    // Drain while the child runs. A grandchild may hold the pipe open after
    // the child ended, so the end of the child is checked between reads.
    bool open = true;
    for (;;) {
      if (open) {
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, 100);
        if (rc > 0 && !drain(false)) open = false;
        if (has_ended(child->pid(), false)) break;
      } else {
        has_ended(child->pid(), true);
        break;
      }
    }
    if (open) drain(true);
    ::close(fd);

    int status = 0;
    {
      std::lock_guard lock(child->mutex_);
      while (::waitpid(child->pid(), &status, 0) < 0 && errno == EINTR) {
      }
      child->exited_ = true;
      child->status_ = status;
    }
    if (on_end) on_end(ChildEnd{child, status, child->error_output()});
    done->store(true);
  });

  std::lock_guard lock(mutex_);
  prune();
  waiters_.push_back(Waiter{std::move(thread), done});
  return child;
}

}  // namespace launcher
