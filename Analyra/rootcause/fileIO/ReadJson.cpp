/*
 * Loads the analytics configuration and supplies channel lists that do not come from it. On the
 * file path, read_config asks config_path where to look, reads the bytes under a size limit and
 * passes them to decode_config, which turns the first type error that matters into a refusal. On
 * the feed path, channels_from_feed measures the message first, then collects groups and their
 * channel ids in two parallel vectors, orders them with customSort and flattens them into
 * channels. The functions keep no state between calls, and failures come back as Result errors.
 */
#include "rootcause/fileIO/ReadJson.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Support_Core/JsonRead.h"
#include "Support_Core/NumberText.h"
#include "rootcause/RootCauseServices.h"

namespace Analyra {

namespace read_json {
namespace {

bool is_directory(const char* path) {
  // stat follows symbolic links, so a link to a directory counts; a path that cannot be examined
  // gives false.
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Sections and fields this reader does not take: their values are not
// checked (the file may hold any JSON there).
bool not_taken(const std::string& path) {
  auto starts = [&](const char* p) { return path.rfind(p, 0) == 0; };
  if (starts("Importer") || starts("Closed_loop")) return true;
  // PlannedCycleTime is the one path of this section still checked, and it must match exactly.
  if (starts("ComputerVision") && path != "ComputerVision.PlannedCycleTime") return true;
  // Matches at any depth and index: a path containing ".FE_order[2].FuncParam" is skipped, while
  // an error in another field of that entry is still reported.
  return path.find(".FE_order[") != std::string::npos && path.find("].FuncParam") != std::string::npos;
}

std::int64_t int64_or_zero(const std::string& text) { return Support::parse_i64(text).value_or(0); }

// A learned id: the integer of the text when it fits the configuration's
// 32-bit field, else 0, as a text that is not a number.
std::int32_t id_or_zero(const std::string& text) {
  const std::int64_t v = int64_or_zero(text);
  return v < INT32_MIN || v > INT32_MAX ? 0 : static_cast<std::int32_t>(v);
}

std::string join(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

}  // namespace
}  // namespace read_json

std::string config_path() {
  // Only the directory is tested. If "config/" exists without config.json, opening fails and the
  // parent directory is not tried.
  return read_json::is_directory("config/") ? "config/config.json" : "..//config/config.json";
}

Support::Result<Config> decode_config(const std::string& text) {
  Config config;
  auto decoded = Configuration::decode_json(text, config);
  if (!decoded) return Support::Error::failure("config parsing" + decoded.error().text);
  // Issues in sections not taken are passed over, so one of them cannot hide a later issue that
  // must refuse the file.
  for (const auto& issue : decoded.value()) {
    if (read_json::not_taken(issue.path)) continue;
    return Support::Error::failure("config parsing" + issue.path + ": " + issue.message);
  }
  return config;
}

Support::Result<Config> read_config() {
  const std::string path = config_path();
  // The deleter closes the file on every return below; unique_ptr does not call it for a null
  // pointer.
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return Support::Error::failure("config readingopen " + path + ": " + std::strerror(errno));
  std::string text;
  char buf[64 * 1024];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    // Tested before appending, so text never exceeds the limit; a file of exactly kMaxConfigBytes
    // is accepted.
    if (text.size() + n > kMaxConfigBytes) {
      return Support::Error::failure("config reading" + path + ": larger than 16 MB");
    }
    text.append(buf, n);
  }
  return decode_config(text);
}

void append_security_channels(Config& config) {
  // Existing channels are kept and not compared by id, so a second call appends the same 20 again.
  for (int id = 0; id < 20; ++id) {
    Configuration::Channel c;
    c.ChanId = id;
    c.ChanName = (id < 14 ? "security_" : "monitoring_") + std::to_string(id);
    c.Group = id < 14 ? 1 : 2;
    config.Channels.push_back(std::move(c));
  }
}

std::vector<Configuration::Channel> NqosChannels() {
  std::vector<Configuration::Channel> out;
  int id = 1;
  for (const char* name : {"rssi", "rsrp", "rsrq", "snr", "latency", "jitter", "loss", "attachmentcount",
                           "detachduration"}) {
    Configuration::Channel c;
    // Ids follow the position in the name list (snr is fourth, so 4); reordering or inserting
    // names renumbers the channels.
    c.ChanId = id++;
    c.ChanName = name;
    c.Group = 1;
    c.InputLocation = "127.0.0.1:5005";
    c.AILocation = "127.0.0.1:5005";
    out.push_back(std::move(c));
  }
  return out;
}

// Pass i leaves the smallest remaining value at i: "10", "2", "9" becomes "2", "10", "9", then
// "2", "9", "10". `lists` must have at least as many entries as `groups`, since both are indexed
// alike. Groups of equal value may change their relative order.
void customSort(std::vector<std::string>& groups, std::vector<std::vector<std::string>>& lists) {
  for (std::size_t i = 0; i < groups.size(); ++i) {
    for (std::size_t j = i; j < groups.size(); ++j) {
      if (read_json::int64_or_zero(groups[j]) < read_json::int64_or_zero(groups[i])) {
        std::swap(groups[i], groups[j]);
        std::swap(lists[i], lists[j]);
      }
    }
  }
}

Support::Result<std::vector<Configuration::Channel>> channels_from_feed(const std::string& payload,
                                                                       std::vector<std::string>* log) {
  if (payload.size() > kMaxFeedPayloadBytes) {
    return Support::Error::failure("feature feed message larger than " + std::to_string(kMaxFeedPayloadBytes) +
                                   " bytes");
  }
  auto read = Support::read_json(payload);
  if (!read) return Support::Error::failure("feature feed message refused: " + read.error().text);
  const nlohmann::json& doc = read.value();
  if (!doc.is_object()) return Support::Error::failure("feature feed message is not a JSON object");
  // The sorts below take time in the square of the groups: a group without
  // channels counts as one.
  std::size_t count = 0, channels = 0;
  for (const auto& [g, chans] : doc.items()) {
    const std::size_t n = chans.is_object() ? chans.size() : 0;
    channels += n;
    // Groups with 3, 0 and 2 channels count 3 + 1 + 2 = 6. Counting the empty one keeps a message
    // of many empty groups within the limit too.
    count += n == 0 ? 1 : n;
    if (count > kMaxLearnedChannels) {
      return Support::Error::failure("feature feed message holds more than " +
                                     std::to_string(kMaxLearnedChannels) + " groups and channels");
    }
  }
  if (channels == 0) return Support::Error::failure("feature feed message holds no channel");

  // The progress lines grow with the groups; their whole is bounded.
  std::size_t logged = 0;
  // Callers test this before building a line, so the dump and the joins, which grow with the
  // message, are not made once the log is full or absent.
  auto noting = [&] { return log != nullptr && logged < kMaxLearningLogBytes; };
  auto note = [&](std::string line) {
    if (!noting()) return;
    if (line.size() > kMaxLearningLineBytes) line = line.substr(0, kMaxLearningLineBytes) + "...";
    logged += line.size();
    // The line that reaches the limit is still stored whole, with the closing remark, so the log
    // can end slightly above kMaxLearningLogBytes.
    log->push_back(logged >= kMaxLearningLogBytes ? line + " (further progress lines left out)" : std::move(line));
  };
  if (noting()) note("Featrix: " + doc.dump());
  std::vector<std::string> groups;
  std::vector<std::vector<std::string>> lists;
  for (const auto& [g, chans] : doc.items()) {
    std::vector<std::string> ids;
    if (chans.is_object()) {
      for (const auto& [id, value] : chans.items()) ids.push_back(id);
    }
    (void)sortNumbers(ids);
    groups.push_back(g);
    if (noting()) {
      note("Append Group: " + read_json::join(groups));
      note("Append Channel: " + read_json::join(ids));
    }
    lists.push_back(std::move(ids));
    if (noting()) note("Completed Append: " + read_json::join(groups));
  }
  if (noting()) note("Before: " + read_json::join(groups));
  customSort(groups, lists);
  if (noting()) note("After: " + read_json::join(groups));
  std::vector<Configuration::Channel> out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    for (const auto& id : lists[i]) {
      Configuration::Channel c;
      // The name keeps the feed's text even where the number becomes 0. Groups were ordered by
      // their 64-bit value, so "3000000000" comes after "5" although its Group is 0.
      c.ChanId = read_json::id_or_zero(id);
      c.ChanName = id;
      c.Group = read_json::id_or_zero(groups[i]);
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace Analyra
