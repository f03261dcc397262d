#pragma once
// What the payloads lack: the configured keys a message misses, named as a
// user knows them, and when that is said. A message lacking a configured
// key is not passed on; without a word, one silent or refused sensor would
// stop every channel of every group unexplained. So the gap is said once per
// change (another set of missing keys, no readings at all, whole again), in
// a bounded number of lines a minute, never once a feed period.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "SensorMessage.h"
#include "Settings.h"

namespace Featrix {

// At most this many gap lines within kFeedGapWindow. A change beyond that is
// said as soon as the window allows, as things then stand.
inline constexpr std::size_t kFeedGapLinesPerWindow = 6;
inline constexpr std::chrono::seconds kFeedGapWindow{60};
// One line names at most this many missing keys; the rest are counted.
inline constexpr std::size_t kMaxNamedMissingKeys = 8;
// A configured name is shown cut to this many bytes.
inline constexpr std::size_t kMaxShownNameBytes = 64;

// How a user knows an expected key.
struct KeyLabel {
  bool cycle_tag = false;  // a group's cycle tag, not a channel's sensor
  // The sensor's (or tag's) name and its group from the configuration:
  // "suction_pressure (group Hydraulics)"; controls escaped, names cut.
  std::string text;
};
using KeyLabels = std::map<std::string, KeyLabel>;

// A label for every key of expected_keys(settings): a sensor id is named
// by the SensName of its channels (its id where none is set) with their
// groups' GroupName (its GroupID where none is set); a cycle tag by its
// name with the enabled groups cut by it.
KeyLabels key_labels(const Settings& settings);

// How one message stands against the expected keys.
struct PayloadGaps {
  // The message carries no entry at all (a feed period without readings,
  // or a text that is not a JSON object).
  bool no_readings = false;
  std::vector<std::string> missing;  // the expected keys it lacks, in key order
  bool operator==(const PayloadGaps&) const = default;
};

PayloadGaps payload_gaps(const SensorMessage& message, const std::set<std::string>& expected);

// "the payloads lack sensor a (group A)", "... lack sensors a (group A), b
// (group B) and cycle tag t (group A)": the keys of `missing` as `labels`
// name them (a key without a label by itself), at most
// kMaxNamedMissingKeys of them, then "and N more".
std::string lack_text(const std::vector<std::string>& missing, const KeyLabels& labels);

// One line to write.
struct GapLine {
  bool error = false;  // an error line (a gap), else an info line (whole again)
  std::string text;
};

// Decides, message by message, which gap line is written.
class FeedGapReport {
 public:
  explicit FeedGapReport(KeyLabels labels) : labels_(std::move(labels)) {}

  // The gaps of the message taken at `now` (steady, for the bound) and
  // `wall` (for the "since" of a new gap, in local time). The line to write
  // now, if any: one whenever the gaps differ from what the last line said
  // and the bound lets it out.
  std::optional<GapLine> note(const PayloadGaps& gaps, std::chrono::steady_clock::time_point now,
                              std::chrono::system_clock::time_point wall);

 private:
  KeyLabels labels_;
  PayloadGaps current_;   // the gaps of the latest message
  std::string since_;     // when they began, "HH:MM:SS"
  PayloadGaps said_;      // what the last line said (none: whole)
  bool lack_said_ = false;  // a lacking line was said since the payloads were last whole
  std::deque<std::chrono::steady_clock::time_point> written_;  // within the window
};

}  // namespace Featrix
