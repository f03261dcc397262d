/*
 * Runs a real mosquitto as a child process, together with the command line tools that make its
 * password file and certificate and publish messages. The constructor builds the settings that
 * stay the same for the object's life and then calls start(), which picks a port and has launch()
 * write the configuration and wait for the broker. pid_ above 0 means a broker is running; once
 * started_ is set the port stays fixed over stop() and start().
 */
#include "support/MqttBroker.h"

#include "support/Ports.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/Process.h"

namespace TestSupport {

namespace {

using namespace std::chrono_literals;

bool port_accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Runs argv with its standard output and error sent to `log` (or
// discarded). The child gets SIGTERM when the test process dies, so no
// broker outlives a crashed test.
pid_t launch(const std::vector<std::string>& args, const std::string& log) {
  SpawnOptions o;
  o.argv = args;
  o.log = log;
  o.death_signal = SIGTERM;
  return spawn(o);
}

// Gives the exit code, or -1 when a signal ended the tool, so comparing with 0 catches both kinds
// of failure.
int run_to_end(const std::vector<std::string>& args) {
  pid_t pid = launch(args, "");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string current_user() {
  passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "root";
}

}  // namespace

MqttBroker::MqttBroker() : MqttBroker(Options{}) {}

MqttBroker::MqttBroker(Options options) : options_(std::move(options)) {
  std::string conf = std::string("persistence false\n") +
                     // Without this a broker started as root drops to a service
                     // account that cannot read the files in our private folder.
                     "user " + current_user() + "\n";
  if (options_.users.empty()) {
    conf += "allow_anonymous true\n";
  } else {
    std::string pwfile = (dir_.path() / "passwords").string();
    // Only the first user may pass -c: it creates the file afresh, so passing it again would drop
    // the users added before.
    bool first = true;
    for (const auto& [user, password] : options_.users) {
      std::vector<std::string> args{"mosquitto_passwd"};
      if (first) args.push_back("-c");  // creates the file
      first = false;
      args.insert(args.end(), {"-b", pwfile, user, password});
      if (run_to_end(args) != 0) {
        throw std::runtime_error("mosquitto_passwd failed");
      }
    }
    conf += "allow_anonymous false\npassword_file " + pwfile + "\n";
  }
  if (options_.tls) {
    std::string key = (dir_.path() / "server.key").string();
    if (run_to_end({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                    key, "-out", cert_path()}) != 0) {
      throw std::runtime_error("openssl could not make a test certificate");
    }
    conf += "certfile " + cert_path() + "\nkeyfile " + key + "\n";
  }
  // The listener line is left out because the port may still change between attempts; launch()
  // puts it in front each time.
  settings_ = conf;
  start();
}

MqttBroker::~MqttBroker() { stop(); }

std::string MqttBroker::url() const {
  return (options_.tls ? "ssl://127.0.0.1:" : "tcp://127.0.0.1:") + std::to_string(port_);
}

std::string MqttBroker::cert_path() const { return (dir_.path() / "server.crt").string(); }

void MqttBroker::start() {
  if (running()) return;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!started_) {
      // With first_port 1883, attempt 0 tries 1883 and attempts 1 to 4 each ask for a free port.
      // After a successful start this is skipped and port_ stays.
      port_ = attempt == 0 && options_.first_port != 0 ? options_.first_port : free_port();
    }
    if (launch()) {
      started_ = true;
      return;
    }
    if (started_) break;  // a restart must keep its port
  }
  throw std::runtime_error("mosquitto exited at start: " + dir_.read("mosquitto.log"));
}

bool MqttBroker::launch() {
  dir_.write("mosquitto.conf", "listener " + std::to_string(port_) + " 127.0.0.1\n" + settings_);
  const std::string log = (dir_.path() / "mosquitto.log").string();
  const std::size_t log_start = dir_.read("mosquitto.log").size();  // the log is appended to
  // The qualified name is needed because the member launch() hides the free function.
  pid_ = TestSupport::launch({"mosquitto", "-c", (dir_.path() / "mosquitto.conf").string()}, log);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    // exited() returns an optional that is set for any exit status, 0 included. It has already
    // reaped the child by then, so pid_ is cleared and stop() will not signal a stale number.
    if (exited(pid_)) {
      pid_ = -1;
      return false;
    }
    // Whatever accepts on the port must be our broker: it says "running"
    // only once its listener is bound.
    std::string text = dir_.read("mosquitto.log");
    // Searching from log_start skips the "running" line of an earlier start, which would otherwise
    // pass for this one after a restart.
    bool ours = text.size() > log_start && text.find(" running", log_start) != std::string::npos;
    if (ours && port_accepts(port_)) return true;
    std::this_thread::sleep_for(10ms);
  }
  // The broker must be stopped before the throw: when start() was called by the constructor, the
  // destructor will not run. This exception also ends start() without another attempt.
  stop();
  throw std::runtime_error("mosquitto did not start listening");
}

void MqttBroker::stop() {
  if (!running()) return;
  TestSupport::stop(pid_, 10s);
  pid_ = -1;
}

void MqttBroker::restart() {
  stop();
  start();
}

bool MqttBroker::publish(const std::string& topic, const std::string& payload,
                         const std::string& user, const std::string& password) const {
  std::vector<std::string> args{"mosquitto_pub", "-h", host(), "-p", std::to_string(port_),
                                "-q", "0", "-t", topic, "-m", payload};
  // The certificate is self-signed, so the tool can verify the broker only when given that same
  // certificate as its authority.
  if (options_.tls) args.insert(args.end(), {"--cafile", cert_path()});
  if (!user.empty()) {
    args.insert(args.end(), {"-u", user, "-P", password});
  }
  return run_to_end(args) == 0;
}

}  // namespace TestSupport
