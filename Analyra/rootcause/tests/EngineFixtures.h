#pragma once
// Shared pieces of the engine's tests: configurations built in code, model
// folders written as the store writes them, and file reading.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rootcause/EngineContext.h"
#include "rootcause/GroupState.h"
#include "rootcause/fileIO/ReadJson.h"
#include "rootcause/signature/RootCause.h"
#include "support/ManualClock.h"

namespace EngineTest {

namespace fs = std::filesystem;

struct GroupSetting {
  int id;
  bool enabled = true;
  int channels = 1;
  int clusterLimit = 0;
};

// Channel ids run on from 1 across the groups, in group order.
inline Analyra::Config makeConfig(const std::vector<GroupSetting>& groups, int split = 5, int feedMs = 1000) {
  Analyra::Config c;
  c.General.APIkey = "engine-test-key";
  c.AI_general.SplitCounter = split;
  c.AI_general.AiFeedRate = feedMs;
  int chan = 1;
  for (const auto& g : groups) {
    Configuration::HealthGroup h;
    h.GroupID = g.id;
    h.RootCause.Enabled = g.enabled;
    h.RootCause.ClusterLimit = g.clusterLimit;
    c.Health_groups.push_back(h);
    for (int k = 0; k < g.channels; ++k) {
      Configuration::Channel ch;
      ch.ChanId = chan++;
      ch.ChanName = "c" + std::to_string(ch.ChanId);
      ch.Group = g.id;
      c.Channels.push_back(ch);
    }
  }
  return c;
}

inline void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

inline std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A type folder of group `gid`: `folder` "Normal" or the ID; one signature
// row and one stats row per channel.
inline void writeType(const fs::path& root, int gid, const std::string& folder,
                      const std::vector<std::string>& sigRows, const std::vector<std::string>& statsRows,
                      const std::string& metaRow) {
  const fs::path dir = root / "data" / "roots" / std::to_string(gid) / "types" / folder;
  std::string sig, stats;
  for (const auto& r : sigRows) sig += r + "\n";
  for (const auto& r : statsRows) stats += r + "\n";
  writeFile(dir / "signature.csv", sig);
  writeFile(dir / "stats.csv", stats);
  writeFile(dir / "meta.csv", metaRow + "\n");
  fs::create_directories(root / "data" / "roots" / std::to_string(gid) / "waves");
}

// The golden Normal type of one channel: sig [0,0,0,0,0], stats [1, 0.5],
// count 20.
inline void writeGoldenNormal(const fs::path& root, int gid) {
  writeType(root, gid, "Normal", {"0,0,0,0,0"}, {"1,0.5"}, "0,20,Normal,,0,0,1.0");
}

// Group `gid` of `channels` channels as an inference run holds it: arrays
// for `clusterLimit` types, no type yet, the library initialised for
// cycles of `split` rows at a feed period of 1 s.
// The engine's context over a test's own root, output list, cloud, stamp,
// console and manual clock (its sleeper too).
inline void wireContext(Analyra::rootcause::EngineContext& context, const fs::path& root,
                        Analyra::OutputList& output, Analyra::rootcause::CloudClient& cloud,
                        Analyra::rootcause::CloudStamp& stamp, TestSupport::ManualClock& clock,
                        std::ostream& console) {
  context.root = root;
  context.output = &output;
  context.cloud = &cloud;
  context.stamp = &stamp;
  context.clock = &clock;
  context.sleeper = &clock;
  context.console = &console;
}

inline Analyra::rootcause::PreparedGroup inferenceGroup(int gid, int channels, int clusterLimit, int split = 5) {
  namespace Sig = Analyra::Signature;
  Analyra::rootcause::PreparedGroup g;
  g.CLUSTER_LIMIT = clusterLimit;
  g.state.arrays = Sig::makeRootCauseLocal(channels, clusterLimit);
  g.state.arrays.classification = {1.0f, 1.0f};
  g.state.numChannels = channels;
  g.state.RCGroupID = gid;
  g.state.channelList.resize(static_cast<std::size_t>(channels));
  g.rcVariable = Sig::getRootCausePoint();
  Sig::initRootCause(channels, split, clusterLimit, 1000, Analyra::rootcause::kRootCauseLevel, *g.rcVariable);
  return g;
}

// Type index t of the group: `length` signature values `level` on every
// channel, stats [1, 0.5], `count` waves, and its meta row {id, count,
// name, steps, verified, "0", "1.0"} appended (types go in index order).
inline void putType(Analyra::rootcause::PreparedGroup& g, int t, float level, int count, const std::string& id,
                    const std::string& verified = "1", int length = 5, const std::string& name = "",
                    const std::string& steps = "") {
  namespace Sig = Analyra::Signature;
  auto& a = g.state.arrays;
  const int K = g.state.numChannels;
  for (int c = 0; c < K; ++c) {
    for (int k = 0; k < length; ++k) a.signature[Sig::sigOffset(t, c, K) + static_cast<std::size_t>(k)] = level;
    a.stats[Sig::statsOffset(t, c, K)] = 1.0f;
    a.stats[Sig::statsOffset(t, c, K) + 1] = 0.5f;
  }
  a.signatureInfo[static_cast<std::size_t>(t)] = length;
  a.meta[static_cast<std::size_t>(t)] = count;
  a.length[Sig::E_RC_SINGATUREINFO_LEN] = std::max(a.length[Sig::E_RC_SINGATUREINFO_LEN], t + 1);
  const std::string shown = !name.empty() ? name : id == "0" ? "Normal" : "Type " + id;
  g.state.metaExternal.push_back({id, std::to_string(count), shown, steps, verified, "0", "1.0"});
  g.state.numSigs = a.length[Sig::E_RC_SINGATUREINFO_LEN];
}

// The `length` signature values of channel c of type index t.
inline std::vector<float> signatureOf(const Analyra::rootcause::PreparedGroup& g, int t, int c = 0) {
  namespace Sig = Analyra::Signature;
  const auto& a = g.state.arrays;
  const auto at = a.signature.begin() + static_cast<std::ptrdiff_t>(Sig::sigOffset(t, c, g.state.numChannels));
  return {at, at + a.signatureInfo[static_cast<std::size_t>(t)]};
}

// Every file below `dir` with its content, for comparisons before and after.
inline std::vector<std::pair<std::string, std::string>> filesBelow(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.emplace_back(fs::relative(e.path(), dir).string(), readFile(e.path()));
    else out.emplace_back(fs::relative(e.path(), dir).string() + "/", "");
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace EngineTest
