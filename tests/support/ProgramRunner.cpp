#include "support/ProgramRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "support/TempDir.h"

extern char** environ;

namespace TestSupport {

ProgramRunner::ProgramRunner(std::string program, Options options) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("ProgramRunner: pipe failed");
  }
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& u : options.unset_env) drop = drop || u == name;
    for (const auto& [k, v] : options.set_env) drop = drop || k == name;
    if (!drop) env.push_back(entry);
  }
  for (const auto& [k, v] : options.set_env) env.push_back(k + "=" + v);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawnp(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    pid_ = -1;
    throw std::runtime_error("ProgramRunner: cannot start " + program + ": " + std::strerror(rc));
  }
  out_thread_ = std::jthread([this, fd = out[0]] { reader(fd, &out_); });
  err_thread_ = std::jthread([this, fd = err[0]] { reader(fd, &err_); });
}

ProgramRunner::~ProgramRunner() {
  kill_all();
  // The readers end when the last writer of each pipe is gone, which the
  // group kill above ensures for everything that stayed in the group. A
  // process that left the group and kept a pipe (a daemon that did not
  // redirect its output) would hold this join until it ends.
  for (auto* t : {&out_thread_, &err_thread_}) {
    if (t->joinable()) t->join();
  }
}

void ProgramRunner::reader(int fd, std::string* sink) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    sink->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

std::string ProgramRunner::output() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string ProgramRunner::errors() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool ProgramRunner::wait_for_output(const std::string& text,
                                    std::chrono::milliseconds timeout) const {
  return wait_for([&] { return output().find(text) != std::string::npos; }, timeout);
}

std::optional<int> ProgramRunner::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  wait_for(
      [&] {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) status_ = st;
        return status_.has_value();
      },
      timeout);
  return status_;
}

void ProgramRunner::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

void ProgramRunner::kill_all() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);  // the group: the program and what it left behind
  if (!status_) {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = st;
  }
}

int exit_code(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

bool process_gone(pid_t pid) {
  if (pid <= 0) return true;
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close_paren = content.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= content.size()) return true;
  char state = content[close_paren + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace TestSupport
