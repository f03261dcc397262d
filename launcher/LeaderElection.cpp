#include "LeaderElection.h"

#include <zookeeper/zookeeper.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace launcher {
namespace {

constexpr int kSessionTimeoutMs = 1000;  // the server raises it to 2 ticks at least
constexpr auto kPause = std::chrono::seconds(1);

// What the client library's tasks tell the election task.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  bool connected = false;
  std::deque<int> node_events;  // event types of the node's watch
};

void session_watcher(zhandle_t*, int type, int state, const char*, void* context) {
  auto* events = static_cast<Events*>(context);
  if (type != ZOO_SESSION_EVENT) return;
  std::lock_guard lock(events->mutex);
  events->connected = state == ZOO_CONNECTED_STATE;
  events->changed.notify_all();
}

void node_watcher(zhandle_t*, int type, int, const char*, void* context) {
  auto* events = static_cast<Events*>(context);
  std::lock_guard lock(events->mutex);
  events->node_events.push_back(type);
  events->changed.notify_all();
}

// Waits for the next event of the node's watch; nothing when `stop` comes first.
std::optional<int> next_node_event(Events& events, std::stop_token stop) {
  std::unique_lock lock(events.mutex);
  std::stop_callback wake(stop, [&] {
    std::lock_guard inner(events.mutex);
    events.changed.notify_all();
  });
  events.changed.wait(lock, [&] { return stop.stop_requested() || !events.node_events.empty(); });
  if (events.node_events.empty()) return std::nullopt;
  int type = events.node_events.front();
  events.node_events.pop_front();
  return type;
}

}  // namespace

LeaderElection::LeaderElection(std::string endpoint, std::ostream& out,
                               std::function<void(const std::string&)> set_status, Support::Sleeper& sleeper)
    : endpoint_(std::move(endpoint)), out_(out), set_status_(std::move(set_status)), sleeper_(sleeper) {}

Support::Status LeaderElection::run(std::stop_token stop) {
  // The client library's own lines: only its errors.
  zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
  Events events;
  zhandle_t* zh = zookeeper_init(endpoint_.c_str(), session_watcher, kSessionTimeoutMs, nullptr, &events, 0);
  if (zh == nullptr) return Support::Error::failure("zookeeper session not made for " + endpoint_);
  {
    std::unique_lock lock(events.mutex);
    std::stop_callback wake(stop, [&] {
      std::lock_guard inner(events.mutex);
      events.changed.notify_all();
    });
    bool up = events.changed.wait_for(lock, kConnectWait, [&] { return events.connected || stop.stop_requested(); });
    if (!up || !events.connected) {
      lock.unlock();
      zookeeper_close(zh);
      if (stop.stop_requested()) return {};
      return Support::Error::failure("no zookeeper session with " + endpoint_);
    }
  }

  // leaderElection, then watchLeader, until the node is ours or the task stops.
  for (;;) {
    int rc = zoo_create(zh, kLeaderNode, "data", 4, &ZOO_OPEN_ACL_UNSAFE, ZOO_EPHEMERAL, nullptr, 0);
    if (rc == ZOK) {
      out_ << "I am the leader" << std::endl;
      if (sleeper_.sleep_for(kPause, stop)) set_status_("master");
      // Hold the session, and so the node, for the life of the task.
      while (sleeper_.sleep_for(kPause, stop)) {
      }
      break;
    }
    if (rc != ZNODEEXISTS) {
      out_ << "Error occurred: " << zerror(rc) << "\n" << std::flush;
      break;
    }
    out_ << "Not the leader" << std::endl;
    if (!sleeper_.sleep_for(kPause, stop)) break;
    set_status_("slave");

    bool retry = false;
    while (!retry && !stop.stop_requested()) {
      struct Stat stat {};
      int wrc = zoo_wexists(zh, kLeaderNode, node_watcher, &events, &stat);
      if (wrc == ZNONODE) {
        // Gone before the watch was set: as good as its deletion.
        retry = true;
        break;
      }
      if (wrc != ZOK) {
        out_ << "Failed to watch leader: " << zerror(wrc) << "\n" << std::flush;
        break;
      }
      // Any other event (data change, session events) sets the watch again.
      for (;;) {
        auto type = next_node_event(events, stop);
        if (!type) break;
        if (*type == ZOO_DELETED_EVENT) {
          retry = true;
          break;
        }
        if (*type != ZOO_SESSION_EVENT) break;
      }
    }
    if (!retry) break;
    out_ << "Leader has changed, retrying for leadership" << std::endl;
  }
  zookeeper_close(zh);
  return {};
}

}  // namespace launcher
