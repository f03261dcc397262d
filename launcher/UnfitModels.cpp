#include "UnfitModels.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "ShiftModels.h"

namespace launcher {
namespace fs = std::filesystem;

std::string unfit_folder_name(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "unfit-%Y%m%d-%H%M%S", &tm);
  return text;
}

Support::Result<fs::path> move_unfit_models(const fs::path& models_dir, std::chrono::system_clock::time_point at) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(models_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) files.push_back(it->path());
  }
  if (ec) return Support::Error::failure("cannot list " + models_dir.string() + ": " + ec.message());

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

}  // namespace launcher
