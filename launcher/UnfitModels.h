#pragma once
// Models that do not fit the API key or the channel list are kept, not
// trained over: the files of the model folder move into a folder of their
// own beside the shift sets, from where they can be put back (a mistyped
// key corrected).

#include <chrono>
#include <filesystem>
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

}  // namespace launcher
