/*
 * Writes type folders as CSV files and reads them back, with the disk as the only state shared
 * between the two directions. Writing goes from writeStoredType() through csv() and writeFile();
 * storedTable() and storedMeta() take the lines apart again with split(). Both directions find a
 * type through typeFolder(), so the mapping from id to folder name lives in one place.
 */
#include "support/RootCauseStore.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace TestSupport {

namespace fs = std::filesystem;

namespace {

std::string csv(const Table& rows) {
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t k = 0; k < row.size(); ++k) {
      char buf[32];
      // Four decimals are kept, so 0.00004 is stored as 0.0000 and reads back as 0.
      std::snprintf(buf, sizeof buf, "%.4f", static_cast<double>(row[k]));
      out += (k ? "," : "") + std::string(buf);
    }
    out += "\n";
  }
  return out;
}

void writeFile(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, ',')) out.push_back(field);
  // getline reports no field after a final comma: "1,2," would give two fields, and this adds the
  // empty third. An empty line gives no fields at all.
  if (!line.empty() && line.back() == ',') out.emplace_back();
  return out;
}

}  // namespace

fs::path typeFolder(const fs::path& root, int group, const std::string& id) {
  return root / "data" / "roots" / std::to_string(group) / "types" / (id == "0" ? std::string("Normal") : id);
}

void writeStoredType(const fs::path& root, int group, const StoredType& t) {
  fs::create_directories(root / "data" / "roots" / std::to_string(group) / "waves");
  const fs::path dir = typeFolder(root, group, t.id);
  writeFile(dir / "signature.csv", csv(t.sig));
  writeFile(dir / "stats.csv", csv(t.stats));
  const std::string name = !t.name.empty() ? t.name : t.id == "0" ? "Normal" : "Type " + t.id;
  // Empty texts keep their place between the commas: a default type "0" becomes
  // "0,1,Normal,,0,0,1.0", which split() returns as seven fields with the fourth empty.
  writeFile(dir / "meta.csv", t.id + "," + std::to_string(t.waves) + "," + name + "," + t.steps + "," + t.verified +
                                  ",0," + t.coeff + "\n");
}

std::vector<std::string> storedTypes(const fs::path& root, int group) {
  std::vector<std::string> out;
  std::error_code ec;
  // With `ec`, a group without a types folder gives an empty list instead of an exception.
  for (const auto& e : fs::directory_iterator(root / "data" / "roots" / std::to_string(group) / "types", ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

Table storedTable(const fs::path& root, int group, const std::string& id, const std::string& file) {
  Table out;
  std::ifstream in(typeFolder(root, group, id) / file);
  for (std::string line; std::getline(in, line);) {
    std::vector<float> row;
    // std::stof throws on a field that does not start with a number, so this reader suits the
    // numeric files, not meta.csv with its name.
    for (const auto& f : split(line)) row.push_back(std::stof(f));
    out.push_back(row);
  }
  return out;
}

std::vector<std::string> storedMeta(const fs::path& root, int group, const std::string& id) {
  std::ifstream in(typeFolder(root, group, id) / "meta.csv");
  std::string line;
  // A missing file leaves `line` empty and the result without fields, so check the size before
  // indexing.
  std::getline(in, line);
  return split(line);
}

}  // namespace TestSupport
