// Stand-in for lib/Exporter, the outside program that carries the agent's
// output messages off the device. This stand-in subscribes to the output
// channels on the local Redis (APM_SYNC_JSON and APM_ASYNC_JSON, which the
// APM and vision roads use, and Security_Sync_JSON, Security_Async_JSON and
// QVXAlert_JSON of the security use case) and appends every message it receives, one a
// line ("<channel> <payload>"), to data/Exporter/messages.log under its
// working directory (the agent root), so a user can see what the agent emits.
//
// Arguments: -redis=<host:port> (or "-redis <host:port>"; default
// 127.0.0.1:5005). Every other argument (the launcher passes the API key and
// possibly -crypto) is accepted and ignored.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SafeRedis_Core/RedisClient.h"

namespace {

std::mutex file_mutex;

// One line per message: newlines inside a payload are written as "\n".
void append_line(const std::string& path, const std::string& channel, const std::string& payload) {
  std::string line = channel + " ";
  for (char c : payload) {
    if (c == '\n') line += "\\n";
    else if (c == '\r') line += "\\r";
    else line += c;
  }
  line += '\n';
  std::lock_guard lock(file_mutex);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::cerr << "Exporter: cannot open " << path << ": " << std::strerror(errno) << std::endl;
    return;
  }
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void relay(const SafeRedis::RedisClient& client, const std::string& channel, const std::string& path) {
  SafeRedis::Subscription sub(client, channel);
  for (;;) {
    auto message = sub.receive();
    if (!message) {
      // The server went away or is not up yet: try again shortly.
      std::cerr << "Exporter: " << channel << ": " << message.error().text << std::endl;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    append_line(path, channel, message.value());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1:5005";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-redis=", 0) == 0) address = a.substr(7);
    else if (a == "-redis" && i + 1 < argc) address = argv[++i];
  }
  std::error_code ec;
  std::filesystem::create_directories("data/Exporter", ec);
  const std::string path = "data/Exporter/messages.log";

  SafeRedis::RedisClient client(address);
  std::vector<std::jthread> relays;
  for (const char* channel :
       {"APM_SYNC_JSON", "APM_ASYNC_JSON", "Security_Sync_JSON", "Security_Async_JSON", "QVXAlert_JSON"}) {
    relays.emplace_back([&client, channel, &path] { relay(client, channel, path); });
  }
  // The relays run until the process is ended.
}
