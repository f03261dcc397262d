#pragma once
// Per-channel state of feature shaping: the input window, the outputs of
// the feature steps and the recent published values; the tables that hold
// them; the window-length rule; and how one message's values enter them.
//
// A step list keeps only the newest values that the next step reads (the
// last list only its newest value, which is published): every step reads
// a tail of its input, so the results are those of whole lists. The raw
// path keeps only its published values: its steps, latest values and input
// window would be copies of the feature path's, which take every message
// alike, and its step lists never leave their start zeros.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "RingWindow.h"
#include "Settings.h"
#include "Support_Core/Result.h"
#include "WindowText.h"

namespace Featrix {

// How many recent values a channel without steps (and the raw path) keeps.
inline constexpr std::size_t kShortHistory = 5;

// The most memory one window of a channel may take (its input window and
// each step's output window are one each, the latter often far smaller):
// window lengths come from the configuration, and the boards have little
// memory and a 32-bit address space.
inline constexpr std::size_t kMaxWindowBytes = 32u << 20;

// The largest power a FuncID 1 step may ask for: the power is built by
// repeated multiplication, so an unbounded one would stall the pipeline.
inline constexpr std::int64_t kMaxPowerSteps = 1'000'000;

// The state record of one channel on one path.
struct UserDataDs {
  std::vector<FeatureStep> FeMap;   // the feature steps, configuration order
  std::vector<double> ValueNew;     // the channel's values of the latest message
  RingWindow ValueRaw;              // the newest ValueLen input values
  // One output window per step (one, unused, without steps), each with
  // room for values_read() of the step after it (1 for the last one), but
  // never more than ValueLen.
  std::vector<RingWindow> CalcSteps;
  RingWindow ValueFe;               // recent published values
  std::int64_t ValueLen = 0;
  int SampleRate = 0;
  int ratio = 0;                    // AiFeedRate / SampleRate, truncated
};

// The raw path's own state of one channel; the rest of its record is the
// channel's feature record (see record_text()).
struct RawUserDataDs {
  RingWindow ValueFe{kShortHistory};  // recent published values
};

// Number of FuncParam entries a step reads (0 for identifiers outside 1..10,
// which read nothing).
std::size_t parameters_read(int func_id);

// How many of the newest values of its input a step other than the first
// reads: at least 1 (the newest), and for the window steps their window
// (trunc(P0) for 2 and 6 to 8, trunc(P0) + max(trunc(P1), 1) for 9, 2 for
// 5). Parameters are assumed checked by value_length().
std::size_t values_read(const FeatureStep& step);

// The window ratio AiFeedRate / SampleRate, truncated toward zero.
// Fails for a SampleRate <= 0 or a negative AiFeedRate.
Support::Result<int> window_ratio(int ai_feed_rate, int sample_rate);

// ValueLen of a channel: ratio × SplitCounter, then FuncID 9 sets
// trunc(P0 + 5) + ratio × trunc(P1) (the last one wins), then the largest
// trunc(P0) of the FuncID 2 and 6 steps wins whenever it is not 0.
// Fails (with a text naming the problem) for a negative or non-finite
// parameter or length, too few parameters for a step, a length that does
// not fit a 32-bit integer, or a FuncID 1 power above kMaxPowerSteps or
// below the 64-bit integers.
Support::Result<std::int64_t> value_length(int ratio, int split_counter,
                                           const std::vector<FeatureStep>& steps);

// A fresh record for one channel: empty windows, each CalcSteps window
// holding ValueLen zeros (as many as it has room for). Fails as
// value_length() does, naming the channel.
Support::Result<UserDataDs> make_user_data(const ChannelSettings& channel, int ai_feed_rate,
                                           int split_counter);

using UserDataTable = std::map<std::string, UserDataDs>;            // ChanName -> record
using RawUserDataTable = std::map<std::string, RawUserDataDs>;      // ChanName -> raw record
using LocationValues = std::map<std::string, double>;               // ChanName -> value
using RedisInfoTable = std::map<std::string, LocationValues>;       // InputLocation -> values
using SensorInfoTable = std::map<std::string, std::vector<std::string>>;  // SensID text -> ChanNames
using ChannelValues = std::map<std::string, std::vector<double>>;   // ChanName -> this message's values

// All channel tables of the program.
struct ChannelTables {
  UserDataTable internalUserDataDs;
  RawUserDataTable internalRAWUserDataDs;  // the same channel names
  RedisInfoTable internal_redis_info_ds;
  RedisInfoTable internal_redis_info_ds_raw;
  SensorInfoTable internal_sensor_info_ds;
  // The input locations in order of first appearance in Channels: the
  // fixed order in which feeds and cycle rows are assembled.
  std::vector<std::string> location_order;
};

// The settings every window and cycle is sized by: the feed period
// AiFeedRate and SplitCounter must both be at least 1.
Support::Status check_sizing(const Settings& settings);

// Builds every table from the settings. A repeated ChanName replaces the
// earlier record. Fails as check_sizing() does, then on the first channel
// that cannot be sized.
Support::Result<ChannelTables> initialize_all_ds(const Settings& settings);

// Stores one message's values: ValueNew = the list; the list is appended to
// ValueRaw, which keeps its newest ValueLen values. With `send_raw`,
// `on_raw_update` is then called with the channel name, its feature record
// and its raw record (the raw path's input, for the log line).
template <class OnRaw>
void insertInternalUserDataDs(ChannelTables& tables, const ChannelValues& values, bool send_raw,
                              OnRaw&& on_raw_update);

// Default text of a channel's raw-path record, "{FeMap ValueNew ValueRaw
// CalcSteps ValueFe ValueLen SampleRate}", for its log line: ValueFe from
// `raw`, the rest from the feature record `channel`, with every CalcSteps
// list as ValueLen zeros.
std::string record_text(const UserDataDs& channel, const RawUserDataDs& raw);

// The text of the windows of one channel's record lines, kept from one line
// to the next (see WindowTextMemo).
struct RecordTextMemo {
  WindowTextMemo input;      // ValueRaw
  WindowTextMemo published;  // the raw record's ValueFe
};

// The same text, the windows' values taken from `memo` where the line
// before had them; `memo` then holds this line's. One memo per channel.
std::string record_text(const UserDataDs& channel, const RawUserDataDs& raw, RecordTextMemo& memo);

}  // namespace Featrix

template <class OnRaw>
void Featrix::insertInternalUserDataDs(ChannelTables& tables, const ChannelValues& values,
                                       bool send_raw, OnRaw&& on_raw_update) {
  for (const auto& [name, list] : values) {
    auto it = tables.internalUserDataDs.find(name);
    if (it == tables.internalUserDataDs.end()) continue;
    UserDataDs& record = it->second;
    record.ValueNew = list;
    record.ValueRaw.append_keep_last(list, static_cast<std::size_t>(record.ValueLen));
    if (send_raw) {
      if (auto raw = tables.internalRAWUserDataDs.find(name);
          raw != tables.internalRAWUserDataDs.end()) {
        on_raw_update(name, std::as_const(record), std::as_const(raw->second));
      }
    }
  }
}
