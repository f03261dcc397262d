#pragma once
// A real mosquitto broker for tests, listening on a free loopback port with a
// configuration file generated in its own temporary directory. The broker is
// started by the constructor and stopped (never left behind) by the
// destructor. A port taken by someone else between its pick and the bind is
// left for a fresh one (a few tries); once the broker has run, restart()
// keeps the port, so clients can find it again.

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "support/TempDir.h"

namespace TestSupport {

class MqttBroker {
 public:
  struct Options {
    // When not empty, anonymous clients are refused and only these
    // user name / password pairs may connect.
    std::vector<std::pair<std::string, std::string>> users;
    // When set, the listener speaks TLS with a freshly made self-signed
    // certificate for 127.0.0.1 (cert_path() is its file), which no system
    // trust store vouches for.
    bool tls = false;
    // When not 0, the first port tried instead of a free one.
    int first_port = 0;
  };

  MqttBroker();
  explicit MqttBroker(Options options);
  ~MqttBroker();
  MqttBroker(const MqttBroker&) = delete;
  MqttBroker& operator=(const MqttBroker&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  // "tcp://127.0.0.1:<port>"
  std::string url() const;
  // The listener's certificate (TLS only).
  std::string cert_path() const;

  // Starts the broker when it is not running and waits until it accepts
  // connections. Throws std::runtime_error when it does not come up (also
  // when its port was taken after the first start).
  void start();
  // Stops the broker (SIGTERM, then SIGKILL when it lingers) and reaps it.
  void stop();
  void restart();
  bool running() const { return pid_ > 0; }

  // Publishes one message with mosquitto_pub (QoS 0). Returns true when the
  // tool reported success.
  bool publish(const std::string& topic, const std::string& payload,
               const std::string& user = "", const std::string& password = "") const;

 private:
  // One start on port_: false when mosquitto ended early (its bind failed).
  bool launch();

  Options options_;
  TempDir dir_{"qvx-mqtt"};
  std::string settings_;  // the configuration below the listener line
  int port_ = 0;
  bool started_ = false;  // the port is ours for good once a start succeeded
  pid_t pid_ = -1;
};

}  // namespace TestSupport
