#pragma once
// The position-indexed tables of one engine run: channel order, health
// groups and their members, per-channel parameters, the input and output
// address pools and the per-address message layout. Built anew by every run
// from the same settings (or, in the security edition, from the built-in
// table of 20 channels).

#include <array>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "Settings.h"

namespace Cognira {

inline constexpr int SECURITY_TOTAL_CHANNELS = 20;

struct RunTables {
  int isBuildModel = 0;    // training run: 2 with BoundsLimit, else 1; inference: 0
  int isExecuteModel = 0;  // inference run: 2 with BoundsLimit, else 1; training: 0
  int hDim = 0;
  int tDim = 0;
  int samplingTimeX = 0;  // milliseconds
  int channelDim = 0;
  int groupDim = 0;
  bool sendRaw = true;

  // Per channel index.
  std::vector<std::string> channelNames;
  std::vector<int> groupID;
  std::vector<int> row2pool;
  std::vector<int> row2pool_sink;
  // [MeanCalGain, StdCalGain, SigmaWarn, SigmaAlert, 0, 0]
  std::vector<std::array<float, 6>> algPar;

  std::vector<std::string> IPpool;
  std::vector<std::vector<std::string>> keysMget;  // per input pool: channel names
  std::unordered_map<std::string, int> nameIndex;  // channel name -> channel index
  std::vector<std::string> IPpool_sink;

  // Per group position (and member index).
  std::vector<int> groupPool;
  std::vector<std::vector<int>> ctable;  // channel indices
  std::vector<std::vector<int>> grouped_sink_pool;
  std::vector<std::vector<std::string>> grouped_channelName;

  // Window length of group position g: members × hDim.
  std::size_t sf(std::size_t g) const { return ctable[g].size() * static_cast<std::size_t>(hDim); }
};

// The channel names of the engine in channel order: the configured ones, or
// the built-in ones of the security edition.
std::vector<std::string> channel_names(const Settings& settings, bool security);

// The tables of a run (pure: no files, no clients). `redis` is the
// engine's bus address, used for every pool in the security edition.
RunTables build_tables(const Settings& settings, const RunMode& mode);

// A list as the logs show it: "[1 2]", nested lists likewise.
std::string list_text(const std::vector<int>& v);
std::string list_text(const std::vector<std::string>& v);
std::string list_text(const std::vector<std::vector<int>>& v);

}  // namespace Cognira
