#include "support/PlantedFifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace TestSupport {

PlantedFifo::PlantedFifo(std::filesystem::path path, std::chrono::seconds patience) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0644) != 0) {
    throw std::runtime_error("mkfifo " + path_.string() + ": " + std::strerror(errno));
  }
  guard_ = std::jthread([this, patience](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    if (cv.wait_for(lock, stop, patience, [] { return false; }) || stop.stop_requested()) return;
    // O_RDWR never waits on Linux and counts as a reader and a writer, so
    // an open on either side goes on; closed again now and then, so that a
    // read waiting for data ends (at the end of the file).
    while (!stop.stop_requested()) {
      const int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return;
      released_.store(true);
      char sink[4096];
      for (int i = 0; i < 10 && !stop.stop_requested(); ++i) {
        while (::read(fd, sink, sizeof sink) > 0) {
        }
        cv.wait_for(lock, stop, std::chrono::milliseconds(10), [] { return false; });
      }
      ::close(fd);
    }
  });
}

PlantedFifo::~PlantedFifo() {
  guard_.request_stop();
  guard_.join();
}

}  // namespace TestSupport
