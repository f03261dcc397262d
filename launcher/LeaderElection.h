#pragma once
// Leader election through one ZooKeeper server: the launcher that creates
// the ephemeral node /myapp_leader is "master", the others "slave" and
// watch the node; when it goes (its session ended) they try again.
//
// The node's access list is open to every client of the ensemble (world,
// anyone, all permissions): other agents of the installation rely on it,
// so any of them can also delete the node and force a new election.

#include <functional>
#include <ostream>
#include <stop_token>
#include <string>

#include "Support_Core/Clock.h"
#include "Support_Core/Result.h"

namespace launcher {

inline constexpr const char* kLeaderNode = "/myapp_leader";

class LeaderElection {
 public:
  // `set_status` writes `Leader_Status` ("master" or "slave"). The texts of
  // the election go to `out`.
  LeaderElection(std::string endpoint, std::ostream& out, std::function<void(const std::string&)> set_status,
                 Support::Sleeper& sleeper);

  // The election task: sets the status to "slave" (the key may hold a
  // "master" restored from before a restart), connects, takes part until
  // `stop`, then closes the session (which removes the node when this
  // launcher held it). A first session not had within `kConnectWait` (no
  // server answers) is closed and tried again after a pause of
  // kRetryPauseFirst, doubled after each failed attempt up to
  // kRetryPauseMax, for as long as it takes; the first failed attempt prints
  // kWaitingLine and the endpoint once. Until a session elects the status
  // stays "slave", so a server that comes is used within about
  // kRetryPauseMax plus the election's own pause of 1 s.
  // A session the server no longer knows (expired, or lost by the server),
  // or one that is not re-established within its time-out (a server
  // restarted on an empty data folder refuses it without a word of expiry),
  // makes the status "slave" again, and a new session elects again. Fails
  // when the client library makes no session handle for the endpoint; the
  // attempt's own failures are printed and end it. The client library's log
  // lines go where route_zookeeper_log sends them.
  Support::Status run(std::stop_token stop);

  static constexpr std::chrono::seconds kConnectWait{2};
  static constexpr std::chrono::seconds kRetryPauseFirst{1};
  static constexpr std::chrono::seconds kRetryPauseMax{4};
  static constexpr const char* kWaitingLine = "[!] Election waits for its ZooKeeper server at ";

 private:
  std::string endpoint_;
  std::ostream& out_;
  std::function<void(const std::string&)> set_status_;
  Support::Sleeper& sleeper_;
};

}  // namespace launcher
