#include "InputRecorder.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "FeatureSteps.h"
#include "Logging_Core/Logger.h"

namespace Featrix {

namespace {

Support::Error os_error(const std::string& what, const std::string& path, int err) {
  return Support::Error::failure(what + " " + path + ": " + std::strerror(err));
}

// Writes all of `text`, going on after short writes and interruptions.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string mean_cell(const std::vector<double>* values) {
  double mean = values ? mean_of(*values) : std::nan("");
  if (std::isnan(mean)) return "NaN";
  if (std::isinf(mean)) return mean > 0 ? "+Inf" : "-Inf";
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.4f", mean);
  return buf;
}

InputRecorder::InputRecorder(const Settings& settings, std::string path)
    : settings_(settings), path_(std::move(path)) {}

void InputRecorder::fill_headers() {
  if (!headers_.empty()) return;
  for (const auto& channel : settings_.Channels) headers_.push_back(std::to_string(channel.SensID));
  for (const auto& group : settings_.Health_groups) {
    if (group.Enabled) headers_.push_back(group.CycleTagName);
  }
}

std::vector<std::string> InputRecorder::header() const {
  std::vector<std::string> out{"Timestamp"};
  for (const auto& channel : settings_.Channels) out.push_back(channel.SensName);
  for (const auto& group : settings_.Health_groups) {
    if (group.Enabled) out.push_back(group.CycleTagName);
  }
  return out;
}

std::vector<std::string> InputRecorder::row(const SensorMessage& message, std::int64_t unix_ms) {
  fill_headers();
  std::vector<std::string> out{std::to_string(unix_ms)};
  for (const auto& key : headers_) {
    auto it = message.find(key);
    out.push_back(mean_cell(it == message.end() ? nullptr : &it->second));
  }
  return out;
}

Support::Status InputRecorder::record(const SensorMessage& message, std::int64_t unix_ms) {
  auto data = row(message, unix_ms);
  Logger::InfoLogger.Println("row", data);
  if (auto status = initFile(path_); !status) return status;
  return addRowToFile(path_, data);
}

Support::Status InputRecorder::initFile(const std::string& fileName) {
  fill_headers();
  struct stat st {};
  if (::stat(fileName.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return os_error("cannot look up", fileName, errno);
  std::error_code ec;
  auto parent = std::filesystem::path(fileName).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  int fd = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return os_error("cannot create", fileName, errno);
  // A header that fails to go out leaves an empty file; rows still follow.
  (void)write_all(fd, csv_record(header()));
  ::close(fd);
  return {};
}

Support::Status InputRecorder::addRowToFile(const std::string& filename,
                                            const std::vector<std::string>& data) {
  int fd = ::open(filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return os_error("cannot open", filename, errno);
  bool written = write_all(fd, csv_record(data));
  int err = errno;
  Logger::InfoLogger.Println("Writing data", data);
  if (::close(fd) != 0 && written) {
    written = false;
    err = errno;
  }
  if (!written) return os_error("cannot write", filename, err);
  return {};
}

}  // namespace Featrix
