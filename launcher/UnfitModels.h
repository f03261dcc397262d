#pragma once
// Models that do not fit the API key or the channel list are kept, not
// trained over: the files of the model folder move into a folder of their
// own beside the shift sets, from where they can be put back (a mistyped
// key corrected).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Support_Core/Result.h"

namespace launcher {

// So many folders of one second's name are tried before the move is refused.
inline constexpr int kUnfitFolderTries = 100;

// "unfit-<yyyymmdd>-<hhmmss>" of `at` in local time.
std::string unfit_folder_name(std::chrono::system_clock::time_point at);

// Moves every regular file directly in `models_dir` (the loaded set; the
// shift folders stay) into a new folder `models_dir`/unfit-<date>-<time>
// (a suffix "-2", "-3", ... when that name is taken) and returns that
// folder. Fails when the folder cannot be made or a file cannot be moved:
// the files not moved stay where they were.
Support::Result<std::filesystem::path> move_unfit_models(const std::filesystem::path& models_dir,
                                                         std::chrono::system_clock::time_point at);

// At most so many of the folders moved aside, the newest first, are looked
// into for a set that fits: each look reads the set's model files.
inline constexpr std::size_t kUnfitSetsLooked = 16;

// The newest folder `models_dir`/unfit-<yyyymmdd>-<hhmmss>[-<n>] (by its
// name: date and time, then n) whose set `fits` accepts, looking only at
// the kUnfitSetsLooked newest; none when none of them fits or the folder
// cannot be listed. A link so named is no folder.
std::optional<std::filesystem::path> newest_fitting_unfit_set(
    const std::filesystem::path& models_dir, const std::function<bool(const std::filesystem::path&)>& fits);

// Moves every regular file directly in `folder` back into `models_dir`
// (replacing a file of the same name there), then removes `folder` once it
// is empty. Fails when a file cannot be moved: the files moved back by then
// return to `folder` as far as they can, so the set stays in one place.
Support::Status take_back_unfit_set(const std::filesystem::path& models_dir, const std::filesystem::path& folder);

}  // namespace launcher
