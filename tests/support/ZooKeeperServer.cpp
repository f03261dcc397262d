/*
 * Runs a ZooKeeper server as a Java child process and waits until it answers a status command. The
 * port is chosen once at construction and the data folder stays in dir_, so stop_server() followed
 * by start_server() resumes at the same address with the same data.
 */
#include "support/ZooKeeperServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/Ports.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace TestSupport {

// Delegating completes the object first, so if start_server() throws here the destructor still
// runs.
ZooKeeperServer::ZooKeeperServer() : ZooKeeperServer(NotStarted{}) { start_server(); }

ZooKeeperServer::ZooKeeperServer(NotStarted) : dir_(std::make_unique<TempDir>("zk")) { port_ = free_port(); }

void ZooKeeperServer::restart_empty() {
  stop_server();
  // Deleted only after the server has stopped, so that it is not using these files; start_server()
  // creates the folder again.
  std::filesystem::remove_all(dir_->path() / "data");
  start_server();
}

void ZooKeeperServer::stop_server() {
  if (pid_ > 0) (void)stop(pid_, std::chrono::seconds(10));
  pid_ = -1;
}

void ZooKeeperServer::start_server() {
  // answers() depends on the whitelist entry for ruok.
  std::string cfg = "tickTime=2000\n"
                    "dataDir=" + (dir_->path() / "data").string() + "\n"
                    "clientPort=" + std::to_string(port_) + "\n"
                    "clientPortAddress=127.0.0.1\n"
                    "admin.enableServer=false\n"
                    "4lw.commands.whitelist=ruok\n";
  auto cfg_path = dir_->write("zoo.cfg", cfg);
  std::filesystem::create_directories(dir_->path() / "data");
  SpawnOptions o;
  o.argv = {"java", "-Xmx256m", "-cp", "/etc/zookeeper/conf:/usr/share/java/zookeeper.jar",
            "org.apache.zookeeper.server.ZooKeeperServerMain", cfg_path.string()};
  o.cwd = dir_->path();
  o.log = dir_->path() / "server.log";
  pid_ = spawn(o);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!answers()) {
    // Checked only after answers() has failed, and that call can itself block for seconds, so the
    // wait may run somewhat past 60 s.
    if (exited(pid_) || std::chrono::steady_clock::now() > deadline) {
      // The log goes into the exception because its file disappears with dir_ when construction
      // fails.
      std::string log = dir_->read("server.log");
      (void)stop(pid_, std::chrono::seconds(5));
      pid_ = -1;
      throw std::runtime_error("ZooKeeperServer did not come up: " + log.substr(0, 2000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

ZooKeeperServer::~ZooKeeperServer() { stop_server(); }

std::string ZooKeeperServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

bool ZooKeeperServer::answers() const {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Without these limits, a process that accepts but never replies would block the start loop past
  // its deadline.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::write(fd, "ruok", 4) == 4) {
    char buf[8] = {};
    ssize_t n = ::read(fd, buf, 4);
    ok = n == 4 && std::string(buf, 4) == "imok";
  }
  ::close(fd);
  return ok;
}

}  // namespace TestSupport
