/*
 * Builds the paths of the root-cause store, parses the texts that name things in it, and decides
 * which type folders count as complete. IOReadDir reads and sorts the names, then typeFolders
 * drops folders with links, missing files or statistics out of range and keeps the order of the
 * rest. CheckGroupModel creates the group's folders from the top down and then asks whether a
 * whole Normal type exists. Nothing is cached, so an answer describes the disk at the time of the
 * call.
 */
#include "rootcause/fileIO/Listing.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "rootcause/RootCauseServices.h"
#include "rootcause/fileIO/StatsBound.h"
#include "rootcause/fileIO/StoreCsv.h"

namespace Analyra::fileIO {

// from_chars skips no blanks and takes no "+", and the parse must end where the text ends. "-5"
// gives -5 and "007" gives 7, while "12a", " 3" and a number beyond 64 bits give none.
std::optional<int64_t> decimalValue(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

namespace listing {
namespace {

// Digits only, no leading zero unless the text is "0".
bool plainDigits(std::string_view text, std::size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits) return false;
  for (char ch : text)
    if (ch < '0' || ch > '9') return false;
  return text.size() == 1 || text.front() != '0';
}

}  // namespace
}  // namespace listing

// The sign is split off and the rest must be plain digits, so "-12" is accepted and "--1" is not.
// The limit of four digits is what keeps the value within kMaxTypeID; the two must change
// together.
std::optional<int64_t> typeIdValue(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  if (!listing::plainDigits(digits, 4) || (negative && digits == "0")) return std::nullopt;
  return decimalValue(text);
}

std::optional<int32_t> waveCountValue(std::string_view text) {
  // The digit test comes first because decimalValue would accept a minus sign. Leading zeros pass,
  // unlike in a type ID: "007" is 7.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  auto v = decimalValue(text);
  if (!v || *v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*v);
}

std::optional<int64_t> nextTypeID(int64_t after, std::span<const int64_t> used) {
  // This branch does not look at `used`, so the caller passes the highest ID in use, as SameSignal
  // does. An `after` of 12 gives 13 and -4 gives 1; 9999 falls through to the search, where 1, 2
  // and 4 in use give 3.
  if (after < kMaxTypeID) return std::max<int64_t>(after, 0) + 1;
  for (int64_t id = 1; id <= kMaxTypeID; ++id)
    if (std::find(used.begin(), used.end(), id) == used.end()) return id;
  return std::nullopt;
}

// Wider than typeIdValue: "007" and "12345" pass here as folder names although they are no type
// IDs.
bool isTypeFolderName(std::string_view text) { return text == "Normal" || decimalValue(text).has_value(); }

fs::path groupDir(const fs::path& root, int gid) { return root / "data" / "roots" / std::to_string(gid); }
fs::path typesDir(const fs::path& root, int gid) { return groupDir(root, gid) / "types"; }
fs::path wavesDir(const fs::path& root, int gid) { return groupDir(root, gid) / "waves"; }
// Just the exact text "0" is mapped to Normal. Any other text enters the path unchanged, so it has
// to be checked beforehand.
fs::path typeDir(const fs::path& root, int gid, std::string_view id) {
  return typesDir(root, gid) / (id == "0" ? std::string("Normal") : std::string(id));
}

Support::Status CheckDir(const fs::path& dir) {
  std::error_code ec;
  // symlink_status looks at the link itself while exists follows it. This test must therefore come
  // first, or a link to an existing folder would be accepted by the next one.
  if (fs::is_symlink(fs::symlink_status(dir, ec)))
    return Support::Error::failure(dir.string() + " is a link; nothing is written through it");
  // If another process creates the folder between this test and mkdir, mkdir reports EEXIST, which
  // counts as success.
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
  // On an error, increment turns the iterator into the end iterator and the loop stops as if
  // finished. The test of ec after the loop is what tells a partial listing from a full one.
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
      // erase invalidates the iterator, so the loop has to be left right after it. A second
      // "Normal" would stay among the names to be sorted as numbers.
      dirs.erase(it);
      break;
    }
  }
  std::string error = sortNumbers(dirs);
  if (!error.empty()) return Support::Error::failure(error);
  out.insert(out.end(), dirs.begin(), dirs.end());
  return out;
}

std::vector<std::string> missingTypeFiles(const fs::path& dir) {
  std::vector<std::string> missing;
  for (const char* name : kTypeFiles) {
    std::error_code ec;
    // status follows links, so a link to a regular file counts as present here; typeFolders asks
    // linkedTypeParts before it calls this function.
    const auto st = fs::status(dir / name, ec);
    // Only "not there" (or not a file) counts as missing: a file that
    // cannot be looked up is read, and its error reported, by the reader.
    if (st.type() == fs::file_type::not_found || (!ec && st.type() != fs::file_type::regular))
      missing.emplace_back(name);
  }
  return missing;
}

std::vector<std::string> linkedTypeParts(const fs::path& dir) {
  std::error_code ec;
  // Returns at once, because looking up the files below a linked folder would already go through
  // the link.
  if (fs::is_symlink(fs::symlink_status(dir, ec))) return {"the folder"};
  std::vector<std::string> linked;
  for (const char* name : kTypeFiles) {
    if (fs::is_symlink(fs::symlink_status(dir / name, ec))) linked.emplace_back(name);
  }
  return linked;
}

namespace listing {
namespace {

std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The statistics check of a packet on a stored stats.csv. A file that does
// not read as rows of numbers passes: its reader refuses the group, naming
// the file.
Support::Status storedStatsInRange(const fs::path& file) {
  auto rows = readCsvFile(file.string(), true);
  if (!rows) return {};
  auto values = toFloatRows(rows.value(), file.string());
  if (!values) return {};
  return statsRowsInRange(values.value());
}

}  // namespace
}  // namespace listing

Support::Result<std::vector<std::string>> typeFolders(const fs::path& root, int gid) {
  auto names = IOReadDir(typesDir(root, gid));
  if (!names) return names;
  std::vector<std::string> complete;
  for (auto& name : names.value()) {
    const fs::path dir = typesDir(root, gid) / name;
    const std::string shown = "root-cause group " + std::to_string(gid) + ": type folder " +
                              Logger::outside_text(dir.string()) + " skipped: ";
    // The order of the three checks matters. Links are ruled out before a file is looked up or
    // opened, and missing files before the statistics are read, because storedStatsInRange lets a
    // file it cannot read pass.
    if (const auto linked = linkedTypeParts(dir); !linked.empty()) {
      // Builds "it is a link" for the folder, "its stats.csv is a link" for one file, and "its
      // signature.csv, meta.csv are links" for two.
      const std::string what = linked.front() == "the folder" ? std::string("it is")
                               : "its " + listing::listed(linked) + (linked.size() > 1 ? " are" : " is");
      Logger::WarningLogger.Print(shown + what + (linked.size() > 1 ? " links" : " a link") +
                                  ", which the store never follows");
      continue;
    }
    const auto missing = missingTypeFiles(dir);
    if (!missing.empty()) {
      Logger::WarningLogger.Print(shown + "it has no " + listing::listed(missing) +
                                  " (a write or a removal cut short)");
      continue;
    }
    // The Normal type is the group's own training and never comes from the
    // cloud; without it the group would have no model at all.
    if (name != "Normal") {
      if (auto st = listing::storedStatsInRange(dir / "stats.csv"); !st) {
        Logger::WarningLogger.Print(shown + "its stats.csv holds statistics of no distance (" + st.error().text + ")");
        continue;
      }
    }
    // Moved last, since the checks above still compare the name. Appending in loop order keeps the
    // listing order, which later becomes the type index.
    complete.push_back(std::move(name));
  }
  return complete;
}

bool CheckModel(const fs::path& root, const std::string& group) {
  auto g = decimalValue(group);
  if (!g) return false;
  // A Normal folder without its whole set (its first write cut short) is no model yet.
  return missingTypeFiles(root / "data" / "roots" / group / "types" / "Normal").empty();
}

Support::Result<bool> CheckGroupModel(const fs::path& root, int gid) {
  // CheckDir creates a single level, so the group folder must come before the two inside it. For a
  // new group the folders are made and the answer is then false.
  for (const fs::path& dir : {groupDir(root, gid), typesDir(root, gid), wavesDir(root, gid)}) {
    if (auto st = CheckDir(dir); !st) return st.error();
  }
  return CheckModel(root, std::to_string(gid));
}

Support::Status ClearTessary(const fs::path& root, bool flag) {
  if (!flag) return {};
  fs::path dir = root / "data" / "roots" / "Tessary";
  std::error_code ec;
  // ec is overwritten by each call and so is tested after each step. If the removal fails, part of
  // the content may already be gone and the folder is not created again.
  fs::create_directories(dir, ec);
  if (ec) return Support::Error::failure("mkdir " + dir.string() + ": " + ec.message());
  fs::remove_all(dir, ec);
  if (ec) return Support::Error::failure("remove " + dir.string() + ": " + ec.message());
  fs::create_directories(dir, ec);
  if (ec) return Support::Error::failure("mkdir " + dir.string() + ": " + ec.message());
  return {};
}

}  // namespace Analyra::fileIO
