#include "LeaderElection.h"

#include <zookeeper/zookeeper.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "Logging_Core/OutsideText.h"
#include "ZooKeeperLog.h"

namespace launcher {
namespace leader_election {
namespace {

constexpr int kSessionTimeoutMs = 1000;  // the server raises it to 2 ticks at least
constexpr auto kPause = std::chrono::seconds(1);

using SteadyTime = std::chrono::steady_clock::time_point;

// What the client library's tasks tell the election task about one session.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  bool connected = false;
  // The server no longer knows the session (it expired, or the server lost
  // it): the handle is dead, and the node it may have held is gone.
  bool expired = false;
  // Since when the session has been without its server, while it has.
  std::optional<SteadyTime> disconnected_since;
  // The session's time-out as the server granted it.
  std::chrono::milliseconds timeout{kSessionTimeoutMs};
  std::deque<int> node_events;  // event types of the node's watch

  // When an unconnected session counts as lost; empty while connected.
  std::optional<SteadyTime> loss_deadline() const {
    if (!disconnected_since) return std::nullopt;
    return *disconnected_since + timeout;
  }
  // Expired, or not re-established within its time-out. A server that came
  // back without its data refuses a client that has seen later transactions
  // than its own, and says nothing of an expiry: the session is as good as
  // expired, on the server's side it is gone or goes.
  bool lost() const {
    if (expired) return true;
    auto deadline = loss_deadline();
    return deadline && std::chrono::steady_clock::now() >= *deadline;
  }
};

void session_watcher(zhandle_t* zh, int type, int state, const char*, void* context) {
  auto* events = static_cast<Events*>(context);
  if (type != ZOO_SESSION_EVENT) return;
  std::lock_guard lock(events->mutex);
  events->connected = state == ZOO_CONNECTED_STATE;
  if (events->connected) {
    events->disconnected_since.reset();
    if (int granted = zoo_recv_timeout(zh); granted > 0) events->timeout = std::chrono::milliseconds(granted);
  } else if (!events->disconnected_since) {
    events->disconnected_since = std::chrono::steady_clock::now();
  }
  if (state == ZOO_EXPIRED_SESSION_STATE) events->expired = true;
  events->changed.notify_all();
}

void node_watcher(zhandle_t*, int type, int, const char*, void* context) {
  auto* events = static_cast<Events*>(context);
  std::lock_guard lock(events->mutex);
  events->node_events.push_back(type);
  events->changed.notify_all();
}

// Waits until `done` (called under the events' lock, and only until it has
// once returned true) holds, `stop` comes or `limit` has passed; true when
// `done` held.
template <class Done>
bool wait_events(Events& events, std::stop_token stop, Done done,
                 std::optional<std::chrono::seconds> limit = std::nullopt) {
  // The wake-up is registered before the lock is taken, and so is ended
  // after it is let go: a stop requested while this task holds the lock
  // runs the callback in the requesting task, which waits for the lock, and
  // ending the callback under the lock would wait for that task for ever.
  // (A stop already requested runs it here at once, without the lock.)
  std::stop_callback wake(stop, [&] {
    std::lock_guard inner(events.mutex);
    events.changed.notify_all();
  });
  std::unique_lock lock(events.mutex);
  const std::optional<SteadyTime> end =
      limit ? std::optional<SteadyTime>(std::chrono::steady_clock::now() + *limit) : std::nullopt;
  for (;;) {
    if (done()) return true;
    if (stop.stop_requested()) return false;
    // No event marks the moment a session without its server is lost:
    // the wait wakes for it (once; a deadline passed is no reason to wake).
    std::optional<SteadyTime> until = end;
    const auto now = std::chrono::steady_clock::now();
    if (auto loss = events.loss_deadline(); loss && *loss > now && (!until || *loss < *until)) until = loss;
    if (!until) {
      events.changed.wait(lock);
      continue;
    }
    if (events.changed.wait_until(lock, *until) == std::cv_status::timeout && end &&
        std::chrono::steady_clock::now() >= *end) {
      return done();
    }
  }
}

bool session_gone(int rc) { return rc == ZSESSIONEXPIRED || rc == ZINVALIDSTATE; }

// One session's handle, closed (the close waits at most about 1 s for the
// server) when it goes.
class Session {
 public:
  Session(const std::string& endpoint, Events& events)
      : zh_(zookeeper_init2(endpoint.c_str(), session_watcher, kSessionTimeoutMs, nullptr, &events, 0,
                            zookeeper_log_line)) {}
  ~Session() {
    if (zh_ != nullptr) zookeeper_close(zh_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  zhandle_t* handle() const { return zh_; }

 private:
  zhandle_t* zh_;
};

enum class Outcome {
  Stopped,  // the task was told to stop
  Ended,    // a failure, printed; the election ends
  Expired,  // the session was lost: a new one elects again
};

struct Candidate {
  std::ostream& out;
  Support::Sleeper& sleeper;
  const std::function<void(const std::string&)>& set_status;
};

Outcome elect(zhandle_t* zh, Events& events, const Candidate& me, std::stop_token stop) {
  auto expired = [&] {
    std::lock_guard lock(events.mutex);
    return events.lost();
  };
  // leaderElection, then watchLeader, until the node is ours, the session
  // is lost or the task stops.
  for (;;) {
    if (expired()) return Outcome::Expired;
    int rc = zoo_create(zh, kLeaderNode, "data", 4, &ZOO_OPEN_ACL_UNSAFE, ZOO_EPHEMERAL, nullptr, 0);
    if (session_gone(rc)) return Outcome::Expired;
    if (rc == ZOK) {
      me.out << "I am the leader" << std::endl;
      if (me.sleeper.sleep_for(kPause, stop) && !expired()) me.set_status("master");
      // Hold the session, and so the node, for the life of the task, or
      // until the session is lost with its node.
      return wait_events(events, stop, [&] { return events.lost(); }) ? Outcome::Expired : Outcome::Stopped;
    }
    if (rc != ZNODEEXISTS) {
      me.out << "Error occurred: " << zerror(rc) << "\n" << std::flush;
      return Outcome::Ended;
    }
    me.out << "Not the leader" << std::endl;
    if (!me.sleeper.sleep_for(kPause, stop)) return Outcome::Stopped;
    me.set_status("slave");

    bool retry = false;
    while (!retry) {
      if (stop.stop_requested()) return Outcome::Stopped;
      struct Stat stat {};
      int wrc = zoo_wexists(zh, kLeaderNode, node_watcher, &events, &stat);
      if (session_gone(wrc)) return Outcome::Expired;
      if (wrc == ZNONODE) {
        // Gone before the watch was set: as good as its deletion.
        retry = true;
        break;
      }
      if (wrc == ZCONNECTIONLOSS || wrc == ZOPERATIONTIMEOUT) {
        // The server went away for a moment: the client library reconnects
        // the session by itself, and the watch is set again once it has (or
        // the session turns out lost). Ending here would leave this launcher
        // a follower for good, never taking over from a leader that goes.
        me.out << "Failed to watch leader: " << zerror(wrc) << "\n" << std::flush;
        if (!me.sleeper.sleep_for(kPause, stop)) return Outcome::Stopped;
        if (!wait_events(events, stop, [&] { return events.connected || events.lost(); })) return Outcome::Stopped;
        if (expired()) return Outcome::Expired;
        continue;
      }
      if (wrc != ZOK) {
        me.out << "Failed to watch leader: " << zerror(wrc) << "\n" << std::flush;
        return Outcome::Ended;
      }
      // Any other event (data change, session events) sets the watch again.
      for (;;) {
        std::optional<int> type;
        wait_events(events, stop, [&] {
          if (!events.node_events.empty()) {
            type = events.node_events.front();
            events.node_events.pop_front();
            return true;
          }
          return events.lost();
        });
        if (expired()) return Outcome::Expired;
        if (!type) return Outcome::Stopped;
        if (*type == ZOO_DELETED_EVENT) {
          retry = true;
          break;
        }
        if (*type != ZOO_SESSION_EVENT) break;
      }
    }
    me.out << "Leader has changed, retrying for leadership" << std::endl;
  }
}

}  // namespace
}  // namespace leader_election

LeaderElection::LeaderElection(std::string endpoint, std::ostream& out,
                               std::function<void(const std::string&)> set_status, Support::Sleeper& sleeper)
    : endpoint_(std::move(endpoint)), out_(out), set_status_(std::move(set_status)), sleeper_(sleeper) {}

Support::Status LeaderElection::run(std::stop_token stop) {
  // The local server restores the key from its saved file: a launcher that
  // was master before its restart is no leader until it wins again.
  set_status_("slave");
  bool first = true;
  bool said_waiting = false;
  auto pause = kRetryPauseFirst;
  for (;;) {
    leader_election::Outcome outcome = leader_election::Outcome::Ended;
    {
      // A fresh record per session: the old handle's tasks have ended with it.
      leader_election::Events events;
      leader_election::Session session(endpoint_, events);
      if (session.handle() == nullptr) return Support::Error::failure("zookeeper session not made for " + endpoint_);
      // A first session gets kConnectWait; a new one after an expiry waits
      // as long as it takes (the server answered a moment ago).
      std::optional<std::chrono::seconds> limit;
      if (first) limit = kConnectWait;
      bool up = leader_election::wait_events(events, stop, [&] { return events.connected || events.expired; }, limit);
      if (stop.stop_requested()) return {};
      if (up) {
        first = false;
        outcome = leader_election::elect(session.handle(), events,
                                         leader_election::Candidate{out_, sleeper_, set_status_}, stop);
        if (outcome != leader_election::Outcome::Expired) return {};
      }
      // Without a server the session is closed here: the library would go
      // on dialling it many times a second, each failure a line of its own.
    }
    if (outcome == leader_election::Outcome::Expired) {
      out_ << "Session expired, reconnecting for leadership" << std::endl;
      set_status_("slave");
      continue;
    }
    if (!said_waiting) {
      out_ << kWaitingLine << Logger::outside_text(endpoint_) << std::endl;
      said_waiting = true;
    }
    if (!sleeper_.sleep_for(pause, stop)) return {};
    pause = std::min(pause * 2, std::chrono::seconds(kRetryPauseMax));
  }
}

}  // namespace launcher
