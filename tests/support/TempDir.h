#pragma once
// A fresh temporary directory removed with everything in it at destruction,
// and a guard that moves the process into a directory and back.

#include <filesystem>
#include <string>

namespace TestSupport {

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "qvx");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to path()/relative, creating parent directories.
  std::filesystem::path write(const std::string& relative, const std::string& content) const;
  // Reads path()/relative whole; empty when missing.
  std::string read(const std::string& relative) const;

 private:
  std::filesystem::path path_;
};

// Changes the working directory for the guard's lifetime.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path previous_;
};

// Sets (or, with nullptr, unsets) an environment variable for the guard's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
template <class F>
bool wait_for(F&& condition, std::chrono::milliseconds timeout);

}  // namespace TestSupport

#include <chrono>
#include <thread>

template <class F>
bool TestSupport::wait_for(F&& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}
