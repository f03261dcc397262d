#pragma once
// The members of config/config.json that no reader of the agent takes: a
// misspelt setting is otherwise dropped without a word and its default used.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Support_Core/Result.h"

namespace Configuration {

struct UntakenMembers {
  std::vector<std::string> places;  // e.g. "AI_general.AiFeedRte", "Channels[2].SigmaAlrt"; at most 64
  std::size_t count = 0;            // all of them, `places` and the rest
};

// Decodes `text` through every section's record (those of ConfigStruct and
// the sections a single program reads), by the loader's rules (a key is
// taken by a field of its name, else of its name without regard to case),
// and gives the members that matched no field, in file order. Members of a
// value that no field takes are not looked into. Malformed text: the parse
// error.
Support::Result<UntakenMembers> untaken_members(std::string_view text);

}  // namespace Configuration
