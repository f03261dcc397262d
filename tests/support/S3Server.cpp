/*
 * Runs s3rver as a child process and gives access to it by its port and by the files it keeps. The
 * constructor picks a port and calls start(), which spawns the child and polls until that very
 * process is listening. A positive pid_ means running; port_ and dir_ outlive stop(), which is how
 * a later start() finds the same address and data. keys() and object_file() work on the data
 * folder and send no request to the server.
 */
#include "support/S3Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/Ports.h"
#include "support/Process.h"
#include "support/TempDir.h"

extern char** environ;

namespace TestSupport {
namespace {

constexpr const char* kObjectSuffix = "._S3rver_object";

// One connection attempt, closed at once. Success shows that something listens on the port but not
// who, so start() asks listens_on() as well.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// True when `pid` holds the socket listening on 127.0.0.1:`port`: another
// test's server that took the port first accepts connections too.
bool listens_on(pid_t pid, int port) {
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
  std::vector<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string sl, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> sl >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    // State 0A is LISTEN; connections made to the server share its local address but have other
    // states. The text is built the way /proc/<pid>/fd links name a socket, so the two can be
    // compared directly.
    if (address == local && state == "0A") inodes.push_back("socket:[" + inode + "]");
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    // A descriptor may be closed between listing and reading it. Its error is kept apart from `ec`
    // so that it skips this one entry and does not end the loop.
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (!link_ec && std::find(inodes.begin(), inodes.end(), target) != inodes.end()) return true;
  }
  return false;
}

std::string s3rver_program() {
  return std::string(QVX_SOURCE_DIR) + "/tests/node/node_modules/.bin/s3rver";
}

}  // namespace

S3Server::S3Server() : dir_(std::make_unique<TempDir>("qvx-s3")) {
  if (!std::filesystem::exists(s3rver_program()))
    throw std::runtime_error("S3Server: " + s3rver_program() + " is missing: run scripts/bootstrap");
  // A port found free may be taken by another test's server before s3rver
  // binds it: s3rver then ends, and another port is tried.
  for (int attempt = 1;; ++attempt) {
    port_ = free_port();
    try {
      start();
      return;
    } catch (const std::runtime_error&) {
      // The fifth failure goes to the caller. A start that timed out is retried like one that
      // ended early, so giving up can take several times the 30 s limit.
      if (attempt == 5) throw;
    }
  }
}

S3Server::~S3Server() { stop(); }

std::string S3Server::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

void S3Server::start() {
  if (running()) return;
  SpawnOptions o;
  o.argv = {s3rver_program(), "-d", (dir_->path() / "data").string(), "-a", "127.0.0.1",
            "-p", std::to_string(port_), "--configure-bucket", kBucket, "--silent"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // An inherited NODE_OPTIONS is dropped because the list gets its own below; with two entries
    // of one name it would be unclear which counts.
    if (std::string_view(*e).rfind("NODE_OPTIONS=", 0) != 0) env.emplace_back(*e);
  }
  // Node 20's OpenSSL refuses the digest s3rver uses for continuation
  // tokens: without this, paged listings end in HTTP 500.
  env.emplace_back("NODE_OPTIONS=--openssl-legacy-provider");
  o.env = env;
  o.log = dir_->path() / "s3rver.log";
  o.death_signal = SIGKILL;
  pid_ = spawn(o);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (exited(pid_)) {
      // Without this reset running() would stay true, and the constructor's next start() would
      // return at once with no server.
      pid_ = -1;
      throw std::runtime_error("S3Server: s3rver ended at start (port " + std::to_string(port_) + " taken?)");
    }
    if (accepts(port_) && listens_on(pid_, port_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The qualification is needed: inside the class a plain stop would name the member function,
  // which takes no arguments.
  TestSupport::stop(pid_, std::chrono::seconds(5), SIGKILL);
  pid_ = -1;
  throw std::runtime_error("S3Server: s3rver did not listen in time");
}

void S3Server::stop() {
  // Makes a second stop harmless, such as the destructor's after a test has already stopped the
  // server.
  if (!running()) return;
  TestSupport::stop(pid_, std::chrono::seconds(5));
  pid_ = -1;
}

std::filesystem::path S3Server::object_file(const std::string& key) const {
  // Only builds the path, whether or not the object exists: key "a/b.jpg" gives
  // data/computervision/a/b.jpg._S3rver_object.
  return dir_->path() / "data" / kBucket / (key + kObjectSuffix);
}

std::vector<std::string> S3Server::keys() const {
  std::vector<std::string> out;
  const auto root = dir_->path() / "data" / kBucket;
  std::error_code ec;
  // A bucket folder that cannot be opened gives an empty list; an error during the walk ends it
  // with the keys found so far.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The server may delete an object while the folder is walked: nothing
    // here may resolve a path on disk, or a vanished file would throw.
    const std::string rel = it->path().lexically_relative(root).string();
    const std::string suffix = kObjectSuffix;
    std::error_code type_ec;
    // The strict comparison leaves out a file named by the suffix alone, whose key would be empty.
    if (it->is_regular_file(type_ec) && rel.size() > suffix.size() &&
        rel.compare(rel.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(rel.substr(0, rel.size() - suffix.size()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace TestSupport
