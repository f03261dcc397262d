#pragma once
// The ZooKeeper client library's own log lines. Left alone it writes them
// to standard error, several a second while the server cannot be reached;
// here they go to the launcher's log instead, warnings and errors only, and
// bounded: each line cut to kClientLogLineBytes, at most
// kClientLogLinesPerWindow lines in each kClientLogWindow, the rest counted
// and reported in one line when the next window opens.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "Support_Core/Clock.h"

namespace launcher {

inline constexpr std::size_t kClientLogLinesPerWindow = 20;
inline constexpr std::chrono::minutes kClientLogWindow{10};
inline constexpr std::size_t kClientLogLineBytes = 512;

// The bound on one stream of library lines. Thread-safe (the library logs
// from its own tasks).
class ClientLogRelay {
 public:
  // `write` takes each line as it goes to the log.
  ClientLogRelay(std::function<void(const std::string&)> write, const Support::Clock& clock);

  // One line of the library, e.g. "2024-01-01 10:00:00,123:77(0x7f..):
  // ZOO_ERROR@handle_socket_error_msg@1287: Socket [127.0.0.1:1] ...":
  // written as "ZooKeeper client: ZOO_ERROR@..." (the library's stamp left
  // out, control characters escaped) while the window has room.
  void line(std::string_view text);

 private:
  std::function<void(const std::string&)> write_;
  const Support::Clock& clock_;
  std::mutex mutex_;  // guards the window
  std::chrono::steady_clock::time_point window_start_{};
  bool started_ = false;
  std::size_t written_ = 0;
  std::size_t dropped_ = 0;
};

// The library's log hook carries no context, so the lines of every session
// go to one process-wide relay: from this call on, to `write`, warnings and
// errors. With nullptr the library logs nothing at all.
void route_zookeeper_log(std::function<void(const std::string&)> write,
                         const Support::Clock& clock = Support::system_clock());

// The hook handed to the library with each session (zookeeper_init2).
void zookeeper_log_line(const char* message);

}  // namespace launcher
