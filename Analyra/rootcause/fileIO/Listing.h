#pragma once
// Paths, folder creation and the listing order of the root-cause model
// store under <agent root>/data/roots/<group>/. Every function takes the
// agent root explicitly; errors come back as values naming the path, and
// the caller ends the process where a store fault leaves nothing to do.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Support_Core/Result.h"

namespace Analyra::fileIO {

namespace fs = std::filesystem;

// The decimal value of the whole text (an optional "-", digits only).
std::optional<int64_t> decimalValue(std::string_view text);

// Type IDs: 0 is the Normal type, negative IDs are temporary. The cloud
// knows a type as group * 10000 + its ID, so an ID lies within
// -kMaxTypeID..kMaxTypeID.
inline constexpr int64_t kMaxTypeID = 9999;

// The value of a type ID text: "0", or an optional "-" and one to four
// digits without a leading zero, within kMaxTypeID. None for anything else
// ("007", "-0", "+3", "10000", " 3"): an ID has one spelling, so that
// comparisons of ID texts and of ID values agree.
std::optional<int64_t> typeIdValue(std::string_view text);

// The value of a wave count text: digits only, at most INT32_MAX. None for
// anything else ("5.0", "-1", "+5", "").
std::optional<int32_t> waveCountValue(std::string_view text);

// The ID for the next new type: after + 1 (after taken as at least 0) while
// that stays within kMaxTypeID, else the smallest positive ID not in
// `used`; none when every ID up to kMaxTypeID is in use.
std::optional<int64_t> nextTypeID(int64_t after, std::span<const int64_t> used);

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
// the parent is missing, and when `dir` is a link (what is written below
// it would land wherever the link leads).
Support::Status CheckDir(const fs::path& dir);

// The names in `dir`, without those starting with ".", in customSorting
// order. Errors: an unreadable folder, and customSorting's error.
Support::Result<std::vector<std::string>> IOReadDir(const fs::path& dir);

// "Normal" first (its first occurrence), then sortNumbers of the rest. A
// text that is not a decimal integer is an error once there are at least
// two texts to compare.
Support::Result<std::vector<std::string>> customSorting(std::vector<std::string> dirs);

// The three files of a type folder. The writers put meta.csv in place last
// (WriteMetaGo withholds it from a folder without the other two), so a
// folder without all three is a write cut short, never a type.
inline constexpr const char* kTypeFiles[] = {"signature.csv", "stats.csv", "meta.csv"};

// The names of kTypeFiles that `dir` lacks (not there, or not a file).
std::vector<std::string> missingTypeFiles(const fs::path& dir);

// What of type folder `dir` is a link: "the folder" itself, or the names of
// kTypeFiles that are links. A link in the store is never followed: it
// may lead out of the agent root.
std::vector<std::string> linkedTypeParts(const fs::path& dir);

// The type folders of the group in listing order (IOReadDir), without those
// that lack one of kTypeFiles (a full disk or a power cut between a new
// type's files, a removal cut short) and without those that are or hold a
// link (linkedTypeParts), and, but for Normal, without those whose
// stats.csv holds statistics a packet may not bring (statsRowsInRange): each
// is skipped with a warning naming it, so that one broken folder never
// keeps the rest of the group from loading.
// Errors: those of IOReadDir.
Support::Result<std::vector<std::string>> typeFolders(const fs::path& root, int gid);

// True unless a file of <root>/data/roots/<group>/types/Normal/ (kTypeFiles)
// is reported as not existing (any other error counts as existing): a
// Normal type whose first write was cut short is no model, and the group
// trains again. `group` must be decimal; any other text gives false.
bool CheckModel(const fs::path& root, const std::string& group);

// CheckDir on the group folder, its types/ and waves/ (in this order), then
// CheckModel of the group.
Support::Result<bool> CheckGroupModel(const fs::path& root, int gid);

// With `flag`: data/roots/Tessary removed with its content and created
// again empty. Without it, nothing.
Support::Status ClearTessary(const fs::path& root, bool flag);

}  // namespace Analyra::fileIO
