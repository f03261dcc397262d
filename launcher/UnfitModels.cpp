#include "UnfitModels.h"

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>
#include <vector>

#include "ShiftModels.h"

namespace launcher {
namespace fs = std::filesystem;
namespace unfit_models {
namespace {

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The order of a folder's name among the sets moved aside: its date and
// time, then its suffix (1 without one); none for any other name.
std::optional<std::pair<std::string, int>> unfit_order(std::string_view name) {
  constexpr std::string_view lead = "unfit-";
  // "unfit-" + "yyyymmdd-hhmmss"
  constexpr std::size_t stamp_end = 6 + 15;
  if (name.size() < stamp_end || name.substr(0, lead.size()) != lead) return std::nullopt;
  const std::string_view stamp = name.substr(lead.size(), 15);
  if (!digits(stamp.substr(0, 8)) || stamp[8] != '-' || !digits(stamp.substr(9))) return std::nullopt;
  int n = 1;
  if (name.size() > stamp_end) {
    const std::string_view suffix = name.substr(stamp_end + 1);
    // Suffixes go up to kUnfitFolderTries: a few digits, never more.
    if (name[stamp_end] != '-' || !digits(suffix) || suffix.size() > 4) return std::nullopt;
    n = std::stoi(std::string(suffix));
  }
  return std::make_pair(std::string(stamp), n);
}

// The regular files directly in `dir` (no links).
Support::Result<std::vector<fs::path>> regular_files_in(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) files.push_back(it->path());
  }
  if (ec) return Support::Error::failure("cannot list " + dir.string() + ": " + ec.message());
  return files;
}

}  // namespace
}  // namespace unfit_models

std::string unfit_folder_name(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "unfit-%Y%m%d-%H%M%S", &tm);
  return text;
}

Support::Result<fs::path> move_unfit_models(const fs::path& models_dir, std::chrono::system_clock::time_point at) {
  auto listed = unfit_models::regular_files_in(models_dir);
  if (!listed) return listed.error();
  const std::vector<fs::path>& files = listed.value();

  // A folder of its own, never one that exists (nothing in it is replaced).
  const std::string base = unfit_folder_name(at);
  fs::path folder;
  for (int i = 1; i <= kUnfitFolderTries && folder.empty(); ++i) {
    fs::path candidate = models_dir / (i == 1 ? base : base + "-" + std::to_string(i));
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      folder = candidate;
    } else if (errno != EEXIST) {
      return Support::Error::failure("cannot make " + candidate.string() + ": " + std::strerror(errno));
    }
  }
  if (folder.empty()) return Support::Error::failure("no free folder " + (models_dir / base).string() + "-<n>");

  for (const auto& file : files) {
    if (auto st = MoveFile(Support::in_working_root(file.string()),
                           Support::in_working_root((folder / file.filename()).string()));
        !st) {
      return Support::Error::failure("cannot move " + file.string() + " to " + folder.string() + ": " +
                                     st.error().text);
    }
  }
  return folder;
}

std::optional<fs::path> newest_fitting_unfit_set(const fs::path& models_dir,
                                                 const std::function<bool(const fs::path&)>& fits) {
  // The newest names only: a folder full of sets moved aside costs no more
  // than kUnfitSetsLooked of them.
  std::set<std::pair<std::pair<std::string, int>, std::string>> newest;
  std::error_code ec;
  for (fs::directory_iterator it(models_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    const std::string name = it->path().filename().string();
    auto order = unfit_models::unfit_order(name);
    if (!order) continue;
    newest.emplace(std::move(*order), name);
    if (newest.size() > kUnfitSetsLooked) newest.erase(newest.begin());
  }
  for (auto it = newest.rbegin(); it != newest.rend(); ++it) {
    const fs::path folder = models_dir / it->second;
    if (fits(folder)) return folder;
  }
  return std::nullopt;
}

Support::Status take_back_unfit_set(const fs::path& models_dir, const fs::path& folder) {
  auto listed = unfit_models::regular_files_in(folder);
  if (!listed) return listed.error();
  // In the order of their names, whatever the listing's.
  std::vector<fs::path> files = std::move(listed.value());
  std::sort(files.begin(), files.end());
  std::vector<fs::path> moved;
  for (const auto& file : files) {
    const fs::path back = models_dir / file.filename();
    if (auto st = MoveFile(Support::in_working_root(file.string()), Support::in_working_root(back.string())); !st) {
      // Half a set in each place would serve nobody: what went back returns.
      for (const auto& placed : moved) {
        (void)MoveFile(Support::in_working_root(placed.string()),
                       Support::in_working_root((folder / placed.filename()).string()));
      }
      return Support::Error::failure("cannot move " + file.string() + " to " + models_dir.string() + ": " +
                                     st.error().text);
    }
    moved.push_back(back);
  }
  // Anything else in it (a link, a folder) keeps it; that is no failure.
  (void)::rmdir(folder.c_str());
  return {};
}

}  // namespace launcher
