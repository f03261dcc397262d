#include "Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>

extern char** environ;

namespace launcher {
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

Support::Result<pid_t> spawn_process(const SpawnRequest& request) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    posix_spawn_file_actions_destroy(&actions);
    return Support::Error::failure(std::string("open /dev/null: ") + strerror(errno));
  }
  posix_spawn_file_actions_adddup2(&actions, request.stdin_fd >= 0 ? request.stdin_fd : devnull, 0);
  posix_spawn_file_actions_adddup2(&actions, request.stdout_fd >= 0 ? request.stdout_fd : devnull, 1);
  posix_spawn_file_actions_adddup2(&actions, request.stderr_fd >= 0 ? request.stderr_fd : devnull, 2);
  // Only 0, 1 and 2 go to the child: not every library opens its descriptors
  // close-on-exec (the Redis client's sockets are inherited otherwise).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!request.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, request.cwd.c_str());
  }

  // The child must not inherit our blocked SIGINT/SIGTERM mask or ignored signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text;
  argv_text.push_back(request.program);
  argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(request.env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, request.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(devnull);
  if (rc != 0) {
    return Support::Error::failure("fork/exec " + request.program + ": " + strerror(rc));
  }
  return pid;
}

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + signal_name(WTERMSIG(status));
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
