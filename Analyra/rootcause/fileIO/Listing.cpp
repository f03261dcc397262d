#include "rootcause/fileIO/Listing.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "rootcause/RootCauseServices.h"

namespace Analyra::fileIO {

std::optional<int64_t> decimalValue(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

bool isTypeFolderName(std::string_view text) { return text == "Normal" || decimalValue(text).has_value(); }

fs::path groupDir(const fs::path& root, int gid) { return root / "data" / "roots" / std::to_string(gid); }
fs::path typesDir(const fs::path& root, int gid) { return groupDir(root, gid) / "types"; }
fs::path wavesDir(const fs::path& root, int gid) { return groupDir(root, gid) / "waves"; }
fs::path typeDir(const fs::path& root, int gid, std::string_view id) {
  return typesDir(root, gid) / (id == "0" ? std::string("Normal") : std::string(id));
}

Support::Status CheckDir(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec)) return {};
  // mkdir takes the mode before the process's file-creation mask, as the
  // store's folders have always been made.
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
    return Support::Error::failure("mkdir " + dir.string() + ": " + std::strerror(errno));
  return {};
}

Support::Result<std::vector<std::string>> IOReadDir(const fs::path& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return Support::Error::failure("open " + dir.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.empty() && name.front() != '.') names.push_back(std::move(name));
  }
  if (ec) return Support::Error::failure("read " + dir.string() + ": " + ec.message());
  return customSorting(std::move(names));
}

Support::Result<std::vector<std::string>> customSorting(std::vector<std::string> dirs) {
  std::vector<std::string> out;
  for (auto it = dirs.begin(); it != dirs.end(); ++it) {
    if (*it == "Normal") {
      out.push_back(*it);
      dirs.erase(it);
      break;
    }
  }
  std::string error = sortNumbers(dirs);
  if (!error.empty()) return Support::Error::failure(error);
  out.insert(out.end(), dirs.begin(), dirs.end());
  return out;
}

bool CheckModel(const fs::path& root, const std::string& group) {
  auto g = decimalValue(group);
  if (!g) return false;
  std::error_code ec;
  fs::path file = root / "data" / "roots" / group / "types" / "Normal" / "signature.csv";
  bool exists = fs::exists(file, ec);
  return exists || ec;  // an error other than "not there" counts as a model
}

Support::Result<bool> CheckGroupModel(const fs::path& root, int gid) {
  for (const fs::path& dir : {groupDir(root, gid), typesDir(root, gid), wavesDir(root, gid)}) {
    if (auto st = CheckDir(dir); !st) return st.error();
  }
  return CheckModel(root, std::to_string(gid));
}

Support::Status ClearTessary(const fs::path& root, bool flag) {
  if (!flag) return {};
  fs::path dir = root / "data" / "roots" / "Tessary";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Support::Error::failure("mkdir " + dir.string() + ": " + ec.message());
  fs::remove_all(dir, ec);
  if (ec) return Support::Error::failure("remove " + dir.string() + ": " + ec.message());
  fs::create_directories(dir, ec);
  if (ec) return Support::Error::failure("mkdir " + dir.string() + ": " + ec.message());
  return {};
}

}  // namespace Analyra::fileIO
