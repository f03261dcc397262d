#pragma once
// Root-cause model stores for tests: the type folders of a group under
// <root>/data/roots/<group>/ as the analytics program writes them
// (signature.csv and stats.csv with one row per channel, meta.csv with the
// type's one row), and reading them back.

#include <filesystem>
#include <string>
#include <vector>

namespace TestSupport {

using Table = std::vector<std::vector<float>>;

struct StoredType {
  std::string id;  // "0" for Normal
  Table sig;       // one row per channel
  Table stats;     // one {mean, sd} row per channel
  int waves = 1;
  std::string name = "";  // empty: "Type <id>" ("Normal" for "0")
  std::string steps = "";
  std::string verified = "0";
  std::string coeff = "1.0";
};

// Writes the type's folder (and the group's empty waves folder).
void writeStoredType(const std::filesystem::path& root, int group, const StoredType& type);

// The folder of a type ("Normal" for "0").
std::filesystem::path typeFolder(const std::filesystem::path& root, int group, const std::string& id);

// The names of the group's type folders, sorted.
std::vector<std::string> storedTypes(const std::filesystem::path& root, int group);

// A file of a type folder as float rows, and its meta row as texts.
Table storedTable(const std::filesystem::path& root, int group, const std::string& id, const std::string& file);
std::vector<std::string> storedMeta(const std::filesystem::path& root, int group, const std::string& id);

}  // namespace TestSupport
