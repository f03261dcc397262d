#include "support/PtyPair.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace TestSupport {

namespace {

using namespace std::chrono_literals;

bool exists_no_follow(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_symlink(path, ec) || std::filesystem::exists(path, ec);
}

}  // namespace

PtyPair::PtyPair() { start(); }

PtyPair::~PtyPair() { stop(); }

std::string PtyPair::a() const { return (dir_.path() / "ttyA").string(); }
std::string PtyPair::b() const { return (dir_.path() / "ttyB").string(); }

void PtyPair::start() {
  if (running()) return;
  std::vector<std::string> args{"socat", "pty,raw,echo=0,link=" + a(),
                                "pty,raw,echo=0,link=" + b()};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::string log = (dir_.path() / "socat.log").string();
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start socat");
  }
  if (pid_ == 0) {
    // socat ends (and removes its links) when the test process dies.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execvp("socat", argv.data());
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(a()) && std::filesystem::exists(b())) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("socat exited at start: " + dir_.read("socat.log"));
    }
    std::this_thread::sleep_for(5ms);
  }
  stop();
  throw std::runtime_error("socat did not create the pty pair");
}

void PtyPair::stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  pid_ = -1;
  // socat removes its links when it ends normally; after a forced end the
  // links would dangle, so make sure the ports are really gone.
  std::error_code ec;
  if (exists_no_follow(a())) std::filesystem::remove(a(), ec);
  if (exists_no_follow(b())) std::filesystem::remove(b(), ec);
}

bool PtyPair::write_b(const std::string& bytes) const {
  int fd = ::open(b().c_str(), O_WRONLY | O_NOCTTY);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return true;
}

}  // namespace TestSupport
