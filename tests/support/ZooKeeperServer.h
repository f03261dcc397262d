#pragma once
// A real ZooKeeper server for a test: the Debian package's server class run
// by the Java runtime on 127.0.0.1, a free port and a data folder of its own
// (not the system service), stopped (and waited for) by the destructor. It
// dies with the test process too. Throws std::runtime_error when it does not
// answer within 60 s. Create it on the test's main thread.

#include <sys/types.h>

#include <memory>
#include <string>

namespace TestSupport {

class TempDir;

class ZooKeeperServer {
 public:
  // Picks the port and starts the server.
  ZooKeeperServer();
  // Picks the port only: start_server() starts the server, for a client
  // that must meet no server first.
  struct NotStarted {};
  explicit ZooKeeperServer(NotStarted);
  ~ZooKeeperServer();
  ZooKeeperServer(const ZooKeeperServer&) = delete;
  ZooKeeperServer& operator=(const ZooKeeperServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const;
  // True when the server answers "imok" to "ruok".
  bool answers() const;

  // Stops the server and starts a fresh one on the same port with an empty
  // data folder: it knows none of the sessions or nodes of the first. (Its
  // transaction ids start again from zero, lower than those its clients
  // have seen, so it refuses them until it has caught up; see the tests.)
  void restart_empty();
  // Stops the server; answers() is false from then on.
  void stop_server();
  // Starts the server (again) on its data folder: the sessions and nodes it
  // knew are known again.
  void start_server();

 private:

  int port_ = 0;
  pid_t pid_ = -1;
  std::unique_ptr<TempDir> dir_;
};

}  // namespace TestSupport
