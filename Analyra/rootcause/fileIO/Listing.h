#pragma once
// Paths, folder creation and the listing order of the root-cause model
// store under <agent root>/data/roots/<group>/. Every function takes the
// agent root explicitly; errors come back as values naming the path, and
// the caller ends the process where a store fault leaves nothing to do.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Support_Core/Result.h"

namespace Analyra::fileIO {

namespace fs = std::filesystem;

// The decimal value of the whole text (an optional "-", digits only).
std::optional<int64_t> decimalValue(std::string_view text);

// True for "Normal" and for decimal integers: the only texts that may name
// a type folder. Anything else (a path separator, "..", an empty text)
// never builds a path.
bool isTypeFolderName(std::string_view text);

// <root>/data/roots/<gid>, its types/ and waves/ folders, one type folder
// ("Normal" for ID "0").
fs::path groupDir(const fs::path& root, int gid);
fs::path typesDir(const fs::path& root, int gid);
fs::path wavesDir(const fs::path& root, int gid);
fs::path typeDir(const fs::path& root, int gid, std::string_view id);

// Creates `dir` (one level, mode 0777) when it does not exist; fails when
// the parent is missing.
Support::Status CheckDir(const fs::path& dir);

// The names in `dir`, without those starting with ".", in customSorting
// order. Errors: an unreadable folder, and customSorting's error.
Support::Result<std::vector<std::string>> IOReadDir(const fs::path& dir);

// "Normal" first (its first occurrence), then sortNumbers of the rest. A
// text that is not a decimal integer is an error once there are at least
// two texts to compare.
Support::Result<std::vector<std::string>> customSorting(std::vector<std::string> dirs);

// True unless <root>/data/roots/<group>/types/Normal/signature.csv is
// reported as not existing (any other error counts as existing). `group`
// must be decimal; any other text gives false.
bool CheckModel(const fs::path& root, const std::string& group);

// CheckDir on the group folder, its types/ and waves/ (in this order), then
// CheckModel of the group.
Support::Result<bool> CheckGroupModel(const fs::path& root, int gid);

// With `flag`: data/roots/Tessary removed with its content and created
// again empty. Without it, nothing.
Support::Status ClearTessary(const fs::path& root, bool flag);

}  // namespace Analyra::fileIO
