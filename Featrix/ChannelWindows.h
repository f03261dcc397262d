#pragma once
// Per-channel state of feature shaping: the input window, the outputs of
// the feature steps and the recent published values; the tables that hold
// them; the window-length rule; and how one message's values enter them.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "RingWindow.h"
#include "Settings.h"
#include "Support_Core/Result.h"

namespace Featrix {

// How many recent values a channel without steps (and the raw path) keeps.
inline constexpr std::size_t kShortHistory = 5;

// The most memory one window of a channel may take (its input window and
// each step's output window are one each): window lengths come from the
// configuration, and the boards have little memory and a 32-bit address
// space.
inline constexpr std::size_t kMaxWindowBytes = 32u << 20;

// The largest power a FuncID 1 step may ask for: the power is built by
// repeated multiplication, so an unbounded one would stall the pipeline.
inline constexpr std::int64_t kMaxPowerSteps = 1'000'000;

// The state record of one channel on one path.
struct UserDataDs {
  std::vector<FeatureStep> FeMap;   // the feature steps, configuration order
  std::vector<double> ValueNew;     // the channel's values of the latest message
  RingWindow ValueRaw;              // the newest ValueLen input values
  std::vector<RingWindow> CalcSteps;  // one output window per step (one without steps)
  RingWindow ValueFe;               // recent published values
  std::int64_t ValueLen = 0;
  int SampleRate = 0;
  int ratio = 0;                    // AiFeedRate / SampleRate, truncated
};

// Number of FuncParam entries a step reads (0 for identifiers outside 1..10,
// which read nothing).
std::size_t parameters_read(int func_id);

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
// holding ValueLen zeros. Fails as value_length() does, naming the channel.
Support::Result<UserDataDs> make_user_data(const ChannelSettings& channel, int ai_feed_rate,
                                           int split_counter);

using UserDataTable = std::map<std::string, UserDataDs>;            // ChanName -> record
using LocationValues = std::map<std::string, double>;               // ChanName -> value
using RedisInfoTable = std::map<std::string, LocationValues>;       // InputLocation -> values
using SensorInfoTable = std::map<std::string, std::vector<std::string>>;  // SensID text -> ChanNames
using ChannelValues = std::map<std::string, std::vector<double>>;   // ChanName -> this message's values

// All channel tables of the program.
struct ChannelTables {
  UserDataTable internalUserDataDs;
  UserDataTable internalRAWUserDataDs;
  RedisInfoTable internal_redis_info_ds;
  RedisInfoTable internal_redis_info_ds_raw;
  SensorInfoTable internal_sensor_info_ds;
  // The input locations in order of first appearance in Channels: the
  // fixed order in which feeds and cycle rows are assembled.
  std::vector<std::string> location_order;
};

// Builds every table from the settings (two separate runs for the feature
// and raw paths, so they share nothing). A repeated ChanName replaces the
// earlier record. Fails on the first channel that cannot be sized.
Support::Result<ChannelTables> initialize_all_ds(const Settings& settings);

// Stores one message's values: ValueNew = the list; the list is appended to
// ValueRaw, which keeps its newest ValueLen values. With `send_raw` the raw
// path is updated the same way; `on_raw_update` (may be empty) is then
// called with the channel name and its raw record, for the log line.
template <class OnRaw>
void insertInternalUserDataDs(ChannelTables& tables, const ChannelValues& values, bool send_raw,
                              OnRaw&& on_raw_update);

// Default text of a record, "{FeMap ValueNew ValueRaw CalcSteps
// ValueFe ValueLen SampleRate}", for the raw-path log line.
std::string record_text(const UserDataDs& record);

}  // namespace Featrix

template <class OnRaw>
void Featrix::insertInternalUserDataDs(ChannelTables& tables, const ChannelValues& values,
                                       bool send_raw, OnRaw&& on_raw_update) {
  for (const auto& [name, list] : values) {
    // An init capture: clang 14 cannot capture a structured binding itself.
    auto insert = [&list = list](UserDataDs& record) {
      record.ValueNew = list;
      record.ValueRaw.append_keep_last(list, static_cast<std::size_t>(record.ValueLen));
    };
    if (auto it = tables.internalUserDataDs.find(name); it != tables.internalUserDataDs.end()) {
      insert(it->second);
    }
    if (send_raw) {
      if (auto it = tables.internalRAWUserDataDs.find(name);
          it != tables.internalRAWUserDataDs.end()) {
        insert(it->second);
        on_raw_update(name, it->second);
      }
    }
  }
}
