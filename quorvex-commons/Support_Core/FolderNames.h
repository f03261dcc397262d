#pragma once
// The names in a folder held open (one reached through no link by
// open_folder), for the clean-ups that then look at and remove its entries
// through that same descriptor (fstatat, unlinkat), never by path.

#include <string>
#include <vector>

#include "Support_Core/Result.h"

namespace Support {

// The entry names of the open folder `dir`, "." and ".." left out, in
// listing order. Read through a descriptor of its own: `dir` stays open
// and is the caller's to close. The error says "cannot list <shown>:
// <cause>".
Result<std::vector<std::string>> list_names(int dir, const std::string& shown);

}  // namespace Support
