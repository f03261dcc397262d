#include "Support_Core/Exit.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>

namespace Support {
namespace exit_file {
namespace {
std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
std::map<int, std::function<void()>>& hooks() {
  static std::map<int, std::function<void()>> h;
  return h;
}
int next_id = 0;
}  // namespace
}  // namespace exit_file

int register_flush_hook(std::function<void()> hook) {
  std::lock_guard lock(exit_file::hooks_mutex());
  exit_file::hooks()[++exit_file::next_id] = std::move(hook);
  return exit_file::next_id;
}

void unregister_flush_hook(int id) {
  std::lock_guard lock(exit_file::hooks_mutex());
  exit_file::hooks().erase(id);
}

void flush_all() {
  // Set while this thread runs the hooks, so an exit from inside a hook goes
  // straight to the stream flush instead of waiting for itself.
  thread_local bool running_hooks = false;
  if (!running_hooks) {
    running_hooks = true;
    // A second thread that exits meanwhile waits here until the first has
    // run the hooks, rather than ending the process in the middle of them.
    std::lock_guard lock(exit_file::hooks_mutex());
    for (auto& [id, hook] : exit_file::hooks()) hook();
    running_hooks = false;
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

void exit_with_message(int status, std::string_view message) {
  std::cout.flush();
  std::string line(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  exit_now(status);
}

void exit_now(int status) {
  flush_all();
  std::_Exit(status);
}

}  // namespace Support
