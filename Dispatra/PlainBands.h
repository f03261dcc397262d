#pragma once
// The band messages of the learning engine in the one form it writes them:
// an object of groups, each an object of channels, each an object of the
// numbers U, R and L, keys of printable ASCII without escapes. Such a text
// is read in one walk, with no tree. Anything else (null, other keys, a
// repeated key, a number out of range, a fault) is left to the tree
// reader, which decodes it or refuses it with its own text; what this walk
// takes, the tree reader would have decoded to the same bands.

#include <optional>
#include <string_view>

#include "Readers.h"

namespace Dispatra {

// The bands of `text` when it is in the plain form, else nothing.
std::optional<Cognira> decode_plain_bands(std::string_view text);

}  // namespace Dispatra
