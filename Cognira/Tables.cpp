/*
 * Turns the settings of a run into tables addressed by position. The per-channel vectors are
 * filled first, in channel order; the groups and the per-address name lists are then derived from
 * them, so those vectors must be complete and of equal length before the later loops start. Groups
 * and addresses are numbered by first appearance, not by value.
 */
#include "Tables.h"

#include <algorithm>

namespace Cognira {

namespace tables {
namespace {

// Searches linearly and appends an unknown address, so a position once handed out stays valid
// while the pool grows. For h:1, h:2, h:1 the results are 0, 1, 0 and the pool holds two entries.
int position_of(std::vector<std::string>& pool, const std::string& address) {
  auto it = std::find(pool.begin(), pool.end(), address);
  if (it != pool.end()) return static_cast<int>(it - pool.begin());
  pool.push_back(address);
  return static_cast<int>(pool.size()) - 1;
}

}  // namespace
}  // namespace tables

// Builds the whole table set and keeps only the names, so they cannot drift from those of a run.
// The other mode fields keep their defaults because no name depends on them.
std::vector<std::string> channel_names(const Settings& settings, bool security) {
  RunMode mode;
  mode.security = security;
  return build_tables(settings, mode).channelNames;
}

RunTables build_tables(const Settings& settings, const RunMode& mode) {
  RunTables t;
  const int bounded = settings.BoundsLimit ? 2 : 1;
  t.isBuildModel = mode.train ? bounded : 0;
  t.isExecuteModel = mode.train ? 0 : bounded;
  t.hDim = settings.SplitCounter;
  t.tDim = settings.TrainingSecs;
  t.samplingTimeX = settings.AiFeedRate;
  t.sendRaw = settings.SendRaw;

  if (mode.security) {
    for (int i = 0; i < SECURITY_TOTAL_CHANNELS; ++i) {
      // The number runs on across both prefixes: security_13 is followed by monitoring_14. Names
      // therefore stay unique, which nameIndex needs.
      t.channelNames.push_back((i < 14 ? "security_" : "monitoring_") + std::to_string(i));
      t.groupID.push_back(i < 14 ? 1 : 2);
      t.row2pool.push_back(tables::position_of(t.IPpool, mode.redis));
      t.row2pool_sink.push_back(tables::position_of(t.IPpool_sink, mode.redis));
      t.algPar.push_back({0.9f, 0.4f, 4.0f, 5.0f, 0.0f, 0.0f});
    }
  } else {
    for (const auto& c : settings.Channels) {
      t.channelNames.push_back(c.ChanName);
      t.groupID.push_back(c.Group);
      t.row2pool.push_back(tables::position_of(t.IPpool, c.InputLocation));
      t.algPar.push_back({static_cast<float>(c.MeanCalGain), static_cast<float>(c.StdCalGain),
                          static_cast<float>(c.SigmaWarn), static_cast<float>(c.SigmaAlert), 0.0f,
                          0.0f});
    }
    // The output pool is built after the input pool, in its own pass.
    for (const auto& c : settings.Channels) {
      t.row2pool_sink.push_back(tables::position_of(t.IPpool_sink, c.AILocation));
    }
  }
  t.channelDim = static_cast<int>(t.channelNames.size());

  for (int i = 0; i < t.channelDim; ++i) {
    const int gid = t.groupID[static_cast<std::size_t>(i)];
    auto it = std::find(t.groupPool.begin(), t.groupPool.end(), gid);
    // For a new group the search ends at the end of the pool, so g equals the old size, which is
    // the position the four push-backs below fill. The iterator is compared before the pool grows
    // and not used afterwards. Group numbers 2, 10, 2 give groupPool [2, 10] and ctable [[0, 2],
    // [1]].
    std::size_t g = static_cast<std::size_t>(it - t.groupPool.begin());
    if (it == t.groupPool.end()) {
      t.groupPool.push_back(gid);
      t.ctable.emplace_back();
      t.grouped_sink_pool.emplace_back();
      t.grouped_channelName.emplace_back();
    }
    t.ctable[g].push_back(i);
    t.grouped_sink_pool[g].push_back(t.row2pool_sink[static_cast<std::size_t>(i)]);
    t.grouped_channelName[g].push_back(t.channelNames[static_cast<std::size_t>(i)]);
  }
  t.groupDim = static_cast<int>(t.groupPool.size());

  t.keysMget.assign(t.IPpool.size(), {});
  for (int i = 0; i < t.channelDim; ++i) {
    const auto ui = static_cast<std::size_t>(i);
    t.keysMget[static_cast<std::size_t>(t.row2pool[ui])].push_back(t.channelNames[ui]);
    // For a name used twice the later index wins (start-up refuses that).
    t.nameIndex[t.channelNames[ui]] = i;
  }
  return t;
}

std::string list_text(const std::vector<int>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += std::to_string(v[i]);
  }
  return out + "]";
}

// Names are joined without quotes, so one that contains a space looks like two entries.
std::string list_text(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += v[i];
  }
  return out + "]";
}

std::string list_text(const std::vector<std::vector<int>>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += list_text(v[i]);
  }
  return out + "]";
}

}  // namespace Cognira
