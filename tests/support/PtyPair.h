#pragma once
// Two linked pseudo-terminals made by socat, reachable through two fixed
// paths in a private temporary directory: what one side writes the other
// reads, like the two ends of a serial cable. stop() makes the ports vanish
// (socat ends, the paths are removed); start() brings them back under the
// same paths, so a reader can see a port disappear and come back.

#include <string>
#include <sys/types.h>

#include "support/TempDir.h"

namespace TestSupport {

class PtyPair {
 public:
  PtyPair();  // starts the pair
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  // The two ends' paths (symbolic links to the pty devices while running).
  std::string a() const;
  std::string b() const;

  // Starts socat when not running and waits until both paths exist.
  // Throws std::runtime_error when they do not appear.
  void start();
  // Ends socat, reaps it and waits until both paths are gone.
  void stop();
  bool running() const { return pid_ > 0; }

  // Opens end b() and writes `bytes` to it whole. Returns false on failure.
  bool write_b(const std::string& bytes) const;

 private:
  TempDir dir_{"qvx-pty"};
  pid_t pid_ = -1;
};

}  // namespace TestSupport
