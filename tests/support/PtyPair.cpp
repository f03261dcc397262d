/*
 * Keeps one socat child that links two pseudo-terminals under fixed paths. Starting it spawns the
 * child, then polls until both links lead to a device; stopping it ends and reaps the child, then
 * clears leftover links. Both go by pid_, which is positive only while a child is held, so
 * repeating either call does nothing.
 */
#include "support/PtyPair.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/Process.h"

namespace TestSupport {

namespace {

using namespace std::chrono_literals;

// A plain existence check follows links and reports a dangling one as absent, so the link itself
// is tested first.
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
  SpawnOptions o;
  o.argv = {"socat", "pty,raw,echo=0,link=" + a(), "pty,raw,echo=0,link=" + b()};
  o.log = dir_.path() / "socat.log";
  // socat ends (and removes its links) when the test process dies.
  o.death_signal = SIGTERM;
  pid_ = spawn(o);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(a()) && std::filesystem::exists(b())) return;
    // exited() has reaped the child by now, so pid_ is cleared to keep a later stop() from
    // signalling a pid that is no longer ours.
    if (exited(pid_)) {
      pid_ = -1;
      throw std::runtime_error("socat exited at start: " + dir_.read("socat.log"));
    }
    std::this_thread::sleep_for(5ms);
  }
  // When the constructor made this call, the throw below skips the destructor, so the child has to
  // be ended here.
  stop();
  throw std::runtime_error("socat did not create the pty pair");
}

void PtyPair::stop() {
  if (!running()) return;
  TestSupport::stop(pid_, 10s);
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
