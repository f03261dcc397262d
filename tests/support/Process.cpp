#include "support/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace TestSupport {

namespace {

using namespace std::chrono_literals;

// Between fork and exec only async-signal-safe calls: the test process has
// threads, and the child has a copy of whatever lock they held.
[[noreturn]] void fail_in_child(int report_fd) {
  int e = errno;
  ssize_t ignored = ::write(report_fd, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

void redirect(int from, int to, int report_fd) {
  if (::dup2(from, to) < 0) fail_in_child(report_fd);
}

int open_or_fail(const char* path, int flags, int report_fd) {
  int fd = ::open(path, flags, 0644);
  if (fd < 0) fail_in_child(report_fd);
  return fd;
}

#ifdef QVX_PROGRAM_EMULATOR
// The ELF identification bytes that tell the machine a file was built for:
// class and byte order (4, 5) and e_machine (18, 19). Empty when the file is
// no ELF program.
std::string elf_machine(const std::string& path) {
  std::array<char, 20> head{};
  std::ifstream in(path, std::ios::binary);
  if (!in.read(head.data(), head.size())) return {};
  if (std::memcmp(head.data(), "\x7f" "ELF", 4) != 0) return {};
  return {head[4], head[5], head[18], head[19]};
}
#endif

}  // namespace

std::vector<std::string> host_command(std::vector<std::string> argv) {
#ifdef QVX_PROGRAM_EMULATOR
  // The test itself runs under the emulator, which shows it its own program
  // as /proc/self/exe: a program of the same machine needs it too. (The
  // kernel cannot start it: no binfmt registration is assumed.)
  static const std::string own = elf_machine("/proc/self/exe");
  if (!argv.empty() && !own.empty() && elf_machine(argv[0]) == own) {
    std::vector<std::string> words;
    const std::string emulator = QVX_PROGRAM_EMULATOR;  // words joined by '|'
    for (std::size_t start = 0;;) {
      const auto bar = emulator.find('|', start);
      words.push_back(emulator.substr(start, bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
  }
#endif
  return argv;
}

bool emulated() {
#ifdef QVX_PROGRAM_EMULATOR
  return true;
#else
  return false;
#endif
}

namespace {
// How long a forked child may take to reach exec under emulation, and how
// often the fork is tried.
constexpr std::chrono::milliseconds kExecWait{10000};
constexpr int kSpawnAttempts = 3;
}  // namespace

pid_t spawn(const SpawnOptions& options) {
  if (options.argv.empty()) throw std::runtime_error("spawn: no program given");
  // Everything the child needs is made here, before the fork.
  std::vector<std::string> words = host_command(options.argv);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = options.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = options.cwd.string();
  const std::string log = options.log.empty() ? "/dev/null" : options.log.string();
  const int log_flags = O_WRONLY | O_CREAT | O_APPEND;

  // The child reports a failure before exec as its errno on this pipe; a
  // successful exec closes it with nothing written.
  for (int attempt = 1;; ++attempt) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("spawn: pipe failed");
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(report[0]);
      ::close(report[1]);
      throw std::runtime_error("spawn: fork failed");
    }
    if (pid == 0) {
      const int r = report[1];
      ::prctl(PR_SET_PDEATHSIG, options.death_signal);
      // The parent may have died before the line above took effect.
      if (::getppid() != parent) ::_exit(127);
      if (options.own_group && ::setpgid(0, 0) != 0) fail_in_child(r);
      // A blocked or ignored signal would survive exec: a SIGTERM the test
      // thread happened to block would then never stop the child.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int s = 1; s < NSIG; ++s) {
        if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
      }
      redirect(open_or_fail("/dev/null", O_RDONLY, r), 0, r);
      if (options.stdout_fd >= 0 && options.stderr_fd >= 0) {
        redirect(options.stdout_fd, 1, r);
        redirect(options.stderr_fd, 2, r);
      } else {
        const int out = open_or_fail(log.c_str(), log_flags, r);
        redirect(out, 1, r);
        redirect(out, 2, r);
      }
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) fail_in_child(r);
      // None of the test's sockets, pipes or files goes along (a server
      // holding a test's connection open would keep it from ever seeing EOF).
      if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
      if (options.env) {
        ::execvpe(argv[0], argv.data(), envp.data());
      } else {
        ::execvp(argv[0], argv.data());
      }
      fail_in_child(r);
    }
    ::close(report[1]);
    // Under user-mode emulation a child forked from a many-threaded test can
    // now and then deadlock inside the emulator before it reaches exec (the
    // emulator's own locks are copied held). Such a child never gets going:
    // it is killed and the fork tried again.
    if (emulated() && attempt < kSpawnAttempts) {
      pollfd waiting{report[0], POLLIN, 0};
      int ready;
      while ((ready = ::poll(&waiting, 1, static_cast<int>(kExecWait.count()))) < 0 && errno == EINTR) {
      }
      if (ready == 0) {
        ::close(report[0]);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        continue;
      }
    }
    int child_errno = 0;
    ssize_t n;
    while ((n = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n > 0) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      throw std::runtime_error("cannot run " + options.argv[0] + ": " + std::strerror(child_errno));
    }
    return pid;
  }
}

std::optional<int> stop(pid_t pid, std::chrono::milliseconds grace, int first) {
  if (pid <= 0) return std::nullopt;
  ::kill(pid, first);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGKILL);
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return std::nullopt;
  }
}

std::optional<int> exited(pid_t pid) {
  if (pid <= 0) return -1;
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == 0) return std::nullopt;
  if (r == pid) return status;
  return -1;
}

namespace {

// The state letter of /proc/<pid>/stat ('T' for stopped), or 0.
char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks; the state follows it.
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

}  // namespace

ScopedPause::ScopedPause(pid_t pid) : pid_(pid) {
  if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) {
    throw std::runtime_error("ScopedPause: cannot stop process " + std::to_string(pid_));
  }
  // SIGSTOP takes effect asynchronously: wait until the process is stopped.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (process_state(pid_) != 'T') {
    if (std::chrono::steady_clock::now() >= deadline) {
      resume();
      throw std::runtime_error("ScopedPause: process did not stop");
    }
    std::this_thread::sleep_for(1ms);
  }
}

ScopedPause::~ScopedPause() { resume(); }

void ScopedPause::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
  pid_ = -1;
}

}  // namespace TestSupport
