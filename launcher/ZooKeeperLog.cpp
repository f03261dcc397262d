#include "ZooKeeperLog.h"

#include <zookeeper/zookeeper.h>

#include <memory>

#include "Logging_Core/OutsideText.h"

namespace launcher {
namespace zoo_keeper_log {
namespace {

struct Route {
  std::mutex mutex;  // guards relay
  std::unique_ptr<ClientLogRelay> relay;
};

// Never destroyed: a task of the library may still log while the process ends.
Route& route() {
  static Route* r = new Route;
  return *r;
}

}  // namespace
}  // namespace zoo_keeper_log

ClientLogRelay::ClientLogRelay(std::function<void(const std::string&)> write, const Support::Clock& clock)
    : write_(std::move(write)), clock_(clock) {}

void ClientLogRelay::line(std::string_view text) {
  // The library's own stamp (time, process, thread) says nothing the log's
  // stamp does not.
  if (auto level = text.find("ZOO_"); level != std::string_view::npos) text.remove_prefix(level);
  std::string shown = Logger::outside_text(text.substr(0, kClientLogLineBytes));
  if (text.size() > kClientLogLineBytes) shown += "...";

  std::lock_guard lock(mutex_);
  const auto now = clock_.steady_now();
  if (!started_ || now - window_start_ >= kClientLogWindow) {
    if (dropped_ > 0) {
      write_("ZooKeeper client: " + std::to_string(dropped_) + " more lines not logged (at most " +
             std::to_string(kClientLogLinesPerWindow) + " every " + std::to_string(kClientLogWindow.count()) +
             " minutes)");
    }
    started_ = true;
    window_start_ = now;
    written_ = 0;
    dropped_ = 0;
  }
  if (written_ == kClientLogLinesPerWindow) {
    ++dropped_;
    return;
  }
  ++written_;
  write_("ZooKeeper client: " + shown);
}

void route_zookeeper_log(std::function<void(const std::string&)> write, const Support::Clock& clock) {
  zoo_keeper_log::Route& r = zoo_keeper_log::route();
  std::lock_guard lock(r.mutex);
  // Level 0 turns the library's logging off.
  zoo_set_debug_level(write ? ZOO_LOG_LEVEL_WARN : static_cast<ZooLogLevel>(0));
  r.relay = write ? std::make_unique<ClientLogRelay>(std::move(write), clock) : nullptr;
}

void zookeeper_log_line(const char* message) {
  if (message == nullptr) return;
  zoo_keeper_log::Route& r = zoo_keeper_log::route();
  std::lock_guard lock(r.mutex);
  if (r.relay) r.relay->line(message);
}

}  // namespace launcher
