/*
 * Compares each message with the keys the settings require and turns changes in what is missing
 * into lines to log. key_labels prepares readable names up front; then, per message, the result of
 * payload_gaps goes to FeedGapReport::note, which uses lack_text for the wording. The report keeps
 * the latest state apart from the last reported one, so a change held back by the line limit is
 * picked up by a later call. Calls must come in time order, because the write times are queued
 * oldest first.
 */
#include "FeedGaps.h"

#include <ctime>

#include "Logging_Core/OutsideText.h"
#include "Support_Core/FeedGapLines.h"

namespace Featrix {
namespace feed_gaps {
namespace {

// A configured name as a line shows it: cut to kMaxShownNameBytes (on a
// character boundary), controls escaped.
std::string shown_name(const std::string& name) {
  if (name.size() <= kMaxShownNameBytes) return Logger::outside_text(name);
  // name[end] is the first byte left out, and it exists because the name is longer than the limit.
  // With a two-byte character at offsets 63 and 64, end steps from 64 to 63 and the whole
  // character is dropped.
  std::size_t end = kMaxShownNameBytes;
  // Back to the start of a UTF-8 sequence (continuation bytes are 10xxxxxx).
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return Logger::outside_text(std::string_view(name).substr(0, end)) + "...";
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// "name (group G)" or "name (groups G, H)".
std::string labelled(const std::vector<std::string>& names, const std::vector<std::string>& groups) {
  std::string out = joined(names);
  if (groups.empty()) return out;
  return out + (groups.size() == 1 ? " (group " : " (groups ") + joined(groups) + ")";
}

// The linear search keeps items in configuration order, which a sorted set would lose.
void add_once(std::vector<std::string>& list, std::string item) {
  for (const auto& have : list) {
    if (have == item) return;
  }
  list.push_back(std::move(item));
}

std::string group_name(const Settings& settings, int group) {
  auto it = settings.GroupNames.find(group);
  if (it == settings.GroupNames.end() || it->second.empty()) return std::to_string(group);
  return shown_name(it->second);
}

std::string local_time_of_day(std::chrono::system_clock::time_point wall) {
  const std::time_t t = std::chrono::system_clock::to_time_t(wall);
  std::tm tm{};
  // A failed conversion gives a placeholder, so the gap line can still go out.
  if (::localtime_r(&t, &tm) == nullptr) return "--:--:--";
  char text[16];
  if (std::strftime(text, sizeof text, "%H:%M:%S", &tm) == 0) return "--:--:--";
  return text;
}

}  // namespace
}  // namespace feed_gaps

KeyLabels key_labels(const Settings& settings) {
  struct Parts {
    std::vector<std::string> names, groups;
  };
  std::map<std::string, Parts> sensors;
  for (const auto& channel : settings.Channels) {
    // Channels sharing a SensID merge into one entry: the same sensor used in groups A and B reads
    // "name (groups A, B)".
    Parts& p = sensors[std::to_string(channel.SensID)];
    feed_gaps::add_once(p.names, channel.SensName.empty() ? "id " + std::to_string(channel.SensID)
                                               : feed_gaps::shown_name(channel.SensName));
    feed_gaps::add_once(p.groups, feed_gaps::group_name(settings, channel.Group));
  }
  std::map<std::string, Parts> tags;
  for (const auto& group : settings.Health_groups) {
    if (!group.Enabled || group.CycleTagName.empty()) continue;
    Parts& p = tags[group.CycleTagName];
    // The groups collected here share the tag that is the map key, so one name is enough.
    if (p.names.empty()) p.names.push_back(feed_gaps::shown_name(group.CycleTagName));
    feed_gaps::add_once(p.groups, feed_gaps::group_name(settings, group.GroupID));
  }
  KeyLabels labels;
  // A key both a sensor id and a tag is needed once; it is named as a sensor.
  for (const auto& [key, p] : tags) labels[key] = {true, feed_gaps::labelled(p.names, p.groups)};
  for (const auto& [key, p] : sensors) labels[key] = {false, feed_gaps::labelled(p.names, p.groups)};
  return labels;
}

PayloadGaps payload_gaps(const SensorMessage& message, const std::set<std::string>& expected) {
  PayloadGaps gaps;
  for (const auto& key : expected) {
    if (!message.contains(key)) gaps.missing.push_back(key);
  }
  // With no expected keys, an empty message lacks nothing and counts as whole.
  gaps.no_readings = message.empty() && !gaps.missing.empty();
  return gaps;
}

std::string lack_text(const std::vector<std::string>& missing, const KeyLabels& labels) {
  std::vector<std::string> sensors, tags;
  std::size_t more = 0;
  for (const auto& key : missing) {
    // Sensors and tags share one limit, spent in the order of `missing`: ten missing keys give
    // eight names and "and 2 more".
    if (sensors.size() + tags.size() == kMaxNamedMissingKeys) {
      ++more;
      continue;
    }
    auto it = labels.find(key);
    if (it == labels.end()) sensors.push_back(feed_gaps::shown_name(key));
    else (it->second.cycle_tag ? tags : sensors).push_back(it->second.text);
  }
  std::string out(Support::kPayloadsLack);
  if (!sensors.empty()) out += (sensors.size() == 1 ? "sensor " : "sensors ") + feed_gaps::joined(sensors);
  if (!tags.empty()) {
    if (!sensors.empty()) out += " and ";
    out += (tags.size() == 1 ? "cycle tag " : "cycle tags ") + feed_gaps::joined(tags);
  }
  if (more > 0) out += " and " + std::to_string(more) + " more";
  return out;
}

std::optional<GapLine> FeedGapReport::note(const PayloadGaps& gaps, std::chrono::steady_clock::time_point now,
                                           std::chrono::system_clock::time_point wall) {
  // An unchanged gap keeps its start time; a different set of missing keys restarts it.
  if (gaps != current_) {
    current_ = gaps;
    since_ = feed_gaps::local_time_of_day(wall);
  }
  // Nothing new to say; also when a change held back has been undone.
  if (current_ == said_) return std::nullopt;
  while (!written_.empty() && now - written_.front() >= kFeedGapWindow) written_.pop_front();
  // said_ stays untouched here, so the next message with the same gaps tries again. After lines at
  // seconds 0 to 5, a change at second 10 waits until second 60, when the oldest entry expires,
  // and still shows its original start time.
  if (written_.size() >= kFeedGapLinesPerWindow) return std::nullopt;
  written_.push_back(now);

  GapLine line;
  // This must be tested first, because no_readings implies a non-empty missing list.
  if (current_.no_readings) {
    line = {true, "No readings in payload, waiting for the next one: the payloads carry no reading since " + since_};
  } else if (!current_.missing.empty()) {
    line = {true, std::string(Support::kLackingPayloadLine) + lack_text(current_.missing, labels_) + " since " +
                      since_};
  } else if (lack_said_) {
    line = {false, "Payload complete again: " + std::string(Support::kPayloadsWholeAgain)};
  } else {
    // Reached when the last line reported no readings and no lacking line still awaits its answer.
    line = {false, "Readings arrive, with every configured sensor"};
  }
  said_ = current_;
  // Whole again answers the last lacking line, even with a stretch without
  // readings between them.
  if (!current_.no_readings) lack_said_ = !current_.missing.empty();
  return line;
}

}  // namespace Featrix
