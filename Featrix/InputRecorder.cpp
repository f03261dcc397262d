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
#include "Logging_Core/OutsideText.h"
#include "Support_Core/FileWrite.h"

namespace Featrix {

namespace input_recorder {
namespace {

Support::Error os_error(const std::string& what, const std::string& path, int err) {
  return Support::Error::failure(what + " " + path + ": " + std::strerror(err));
}

}  // namespace
}  // namespace input_recorder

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
  Support::Status status = initFile(path_);
  if (status) status = addRowToFile(path_, data);
  if (!status && Support::is_refusal(status.error())) {
    // A link planted at the record's name is never written through, nor is
    // a FIFO there written into; the row is not recorded and the message
    // goes on.
    if (!warned_link_) {
      warned_link_ = true;
      Logger::WarningLogger.Println("Input not recorded: " + Logger::outside_text(status.error().text));
    }
    return {};
  }
  if (status) warned_link_ = false;
  return status;
}

Support::Status InputRecorder::initFile(const std::string& fileName) {
  fill_headers();
  struct stat st {};
  // lstat: a link at the name is the file's own business, not its target's.
  if (::lstat(fileName.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return input_recorder::os_error("cannot look up", fileName, errno);
  std::error_code ec;
  auto parent = std::filesystem::path(fileName).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  auto fd = Support::open_no_link(Support::in_working_root(fileName), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (!fd) return fd.error();
  ::close(fd.value());
  // A header that fails to go out leaves an empty file; rows still follow.
  (void)Support::append_whole(Support::in_working_root(fileName), csv_record(header()));
  return {};
}

Support::Status InputRecorder::addRowToFile(const std::string& filename,
                                            const std::vector<std::string>& data) {
  // A row that does not fit on the disk is taken back whole: the record
  // never ends in half a row.
  auto written = Support::append_whole(Support::in_working_root(filename), csv_record(data));
  Logger::InfoLogger.Println("Writing data", data);
  return written;
}

}  // namespace Featrix
