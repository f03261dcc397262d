#pragma once
// A FIFO planted at a file's name, for tests of the code that must refuse it
// rather than wait for good for a peer at its other end. Should an open or
// a read wait all the same, a guard opens the other end after `patience`
// (draining what is written into it, and closing it now and then so that a
// read ends), so that the test fails instead of hanging: released() then
// says so.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace TestSupport {

class PlantedFifo {
 public:
  // Makes the FIFO at `path` (nothing may be there); throws when it cannot.
  explicit PlantedFifo(std::filesystem::path path, std::chrono::seconds patience = std::chrono::seconds(20));
  // Stops the guard and closes its end; the FIFO stays where it is.
  ~PlantedFifo();
  PlantedFifo(const PlantedFifo&) = delete;
  PlantedFifo& operator=(const PlantedFifo&) = delete;

  // Whether an open waited past the patience, so the guard had to open the
  // other end.
  bool released() const { return released_.load(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::atomic<bool> released_{false};
  std::jthread guard_;
};

}  // namespace TestSupport
