#include "support/ProgramRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "support/Process.h"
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

  SpawnOptions spawn_options;
  spawn_options.argv = {program};
  spawn_options.argv.insert(spawn_options.argv.end(), options.args.begin(), options.args.end());
  spawn_options.env = std::move(env);
  spawn_options.cwd = options.cwd;
  spawn_options.stdout_fd = out[1];
  spawn_options.stderr_fd = err[1];
  // Its own group, so kill_all() also reaches what the program started.
  spawn_options.own_group = true;
  // A crashed test runs no destructor: without this a program that never
  // ends by itself (one retrying an absent server) would go on for good.
  spawn_options.death_signal = SIGKILL;
  std::string failure;
  try {
    pid_ = spawn(spawn_options);
  } catch (const std::runtime_error& e) {
    failure = e.what();
  }
  ::close(out[1]);
  ::close(err[1]);
  if (!failure.empty()) {
    ::close(out[0]);
    ::close(err[0]);
    pid_ = -1;
    throw std::runtime_error("ProgramRunner: " + failure);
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
  open_pipes_.fetch_sub(1);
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
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  wait_for(
      [&] {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) status_ = st;
        return status_.has_value();
      },
      timeout);
  if (status_) {
    // What the program wrote just before it ended may still sit in the
    // pipes; the readers reach end-of-file once they have taken it all. A
    // process it left behind holding them costs at most the bound here.
    using namespace std::chrono;
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    const auto drain = std::clamp(left, milliseconds(2000), milliseconds(10000));
    wait_for([&] { return open_pipes_.load() == 0; }, drain);
  }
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

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace TestSupport
