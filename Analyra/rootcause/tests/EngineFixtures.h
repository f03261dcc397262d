#pragma once
// Shared pieces of the engine's tests: configurations built in code, model
// folders written as the store writes them, and file reading.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rootcause/fileIO/ReadJson.h"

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

}  // namespace EngineTest
