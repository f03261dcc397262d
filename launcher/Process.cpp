#include "Process.h"

#include <fcntl.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

extern char** environ;

namespace launcher {
namespace process {
namespace {

// The environment of the child: ours with the request's variables set.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : extra) {
      if (k == name) replaced = true;
    }
    if (!replaced) out.push_back(std::move(entry));
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

std::string signal_name(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    default: {
      const char* d = strsignal(sig);
      return d ? d : "signal " + std::to_string(sig);
    }
  }
}

}  // namespace
}  // namespace process

// Between fork and exec only async-signal-safe calls: the launcher has
// threads, and the child holds a copy of whatever lock they held.
namespace process {
namespace {

[[noreturn]] void fail_in_child(int report_fd, int error) {
  ssize_t ignored = ::write(report_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// Marks every descriptor from 3 on close-on-exec, so that only 0, 1 and 2
// reach the program: not every library opens its descriptors
// close-on-exec (the Redis client's sockets, the lock on the agent root).
// The report pipe stays open until the exec itself closes it.
void close_on_exec_from_3(int fallback_limit) {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: the open descriptors as /proc lists them.
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(8) char buf[4096];
    for (;;) {
      long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
        unsigned short reclen;
        std::memcpy(&reclen, buf + off + 16, sizeof reclen);
        const char* name = buf + off + 19;
        int fd = 0;
        bool number = *name != '\0';
        for (const char* c = name; *c != '\0'; ++c) {
          if (*c < '0' || *c > '9') number = false;
          else fd = fd * 10 + (*c - '0');
        }
        if (number && fd >= 3 && fd != dir) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        off += reclen;
      }
    }
    ::close(dir);
    return;
  }
  for (int fd = 3; fd < fallback_limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Where execvp would look for `program`, worked out before the fork.
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr && *path != '\0' ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

}  // namespace
}  // namespace process

Support::Result<pid_t> spawn_process(const SpawnRequest& request) {
  // Everything the child needs is made here, before the fork.
  std::vector<std::string> argv_text;
  argv_text.push_back(request.program);
  argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = process::child_environment(request.env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::vector<std::string> candidates = process::exec_candidates(request.program);
  const std::string cwd = request.cwd.string();
  long open_max = ::sysconf(_SC_OPEN_MAX);
  const int fd_limit = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return Support::Error::failure(std::string("open /dev/null: ") + strerror(errno));
  const int in_fd = request.stdin_fd >= 0 ? request.stdin_fd : devnull;
  const int out_fd = request.stdout_fd >= 0 ? request.stdout_fd : devnull;
  const int err_fd = request.stderr_fd >= 0 ? request.stderr_fd : devnull;
  // The child reports a failure before the exec as its errno on this pipe; a
  // successful exec closes it with nothing written.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(devnull);
    return Support::Error::failure(std::string("pipe: ") + strerror(e));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int r = report[1];
    // The child ends with the launcher, however the launcher ends (SIGKILL
    // and the OOM killer included): a crashed launcher leaves no program
    // behind to run beside the next one's. The signal follows the thread
    // that forks; the launcher starts children from tasks that live until
    // its stop.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) process::fail_in_child(r, errno);
    // The launcher may have ended before the line above took effect.
    if (::getppid() != parent) ::_exit(127);
    // Neither our blocked SIGINT/SIGTERM nor an ignored signal goes along.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) {
      if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) process::fail_in_child(r, errno);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) process::fail_in_child(r, errno);
    process::close_on_exec_from_3(fd_limit);
    // execvp's search: a candidate that cannot be run is passed over; EACCES
    // is reported when nothing else was found.
    int error = ENOENT;
    bool denied = false;
    for (const auto& c : candidates) {
      ::execve(c.c_str(), argv.data(), envp.data());
      if (errno == EACCES) {
        denied = true;
      } else if (errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG && errno != ELOOP &&
                 errno != ESTALE && errno != ENODEV && errno != ETIMEDOUT) {
        error = errno;
        break;
      }
    }
    if (denied && error == ENOENT) error = EACCES;
    process::fail_in_child(r, error);
  }
  const int fork_error = errno;
  ::close(report[1]);
  ::close(devnull);
  if (pid < 0) {
    ::close(report[0]);
    return Support::Error::failure("fork/exec " + request.program + ": " + strerror(fork_error));
  }
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Support::Error::failure("fork/exec " + request.program + ": " + strerror(child_errno));
  }
  return pid;
}

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + process::signal_name(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

Support::Status make_executable(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Support::Error::failure("chmod " + path.string() + ": " + strerror(errno));
  }
  if ((st.st_mode & 0111) == 0111) return {};
  if (::chmod(path.c_str(), (st.st_mode & 07777) | 0111) != 0) {
    return Support::Error::failure("chmod " + path.string() + ": " + strerror(errno));
  }
  return {};
}

bool ended_well(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

Support::Result<RunResult> run_and_wait(SpawnRequest request, bool capture, std::size_t max_output) {
  int fds[2] = {-1, -1};
  if (capture) {
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return Support::Error::failure(std::string("pipe: ") + strerror(errno));
    }
    request.stdout_fd = fds[1];
    request.stderr_fd = fds[1];
  }
  auto pid = spawn_process(request);
  if (capture) ::close(fds[1]);
  if (!pid) {
    if (capture) ::close(fds[0]);
    return pid.error();
  }
  RunResult result;
  if (capture) {
    // Read until every writer is gone; a program that daemonises keeps the
    // pipe open, so it must not be run with capture.
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      result.output.append(buf, static_cast<std::size_t>(n));
      if (result.output.size() > max_output) {
        result.output.erase(0, result.output.size() - max_output);
      }
    }
    ::close(fds[0]);
  }
  int status = 0;
  while (::waitpid(pid.value(), &status, 0) < 0) {
    if (errno != EINTR) return Support::Error::failure(std::string("wait: ") + strerror(errno));
  }
  result.status = status;
  return result;
}

}  // namespace launcher
