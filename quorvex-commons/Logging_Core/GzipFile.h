#pragma once
// Compressing one file into the gzip format (readable by gunzip), at zlib's
// fastest level.

#include <filesystem>

#include "Support_Core/Result.h"

namespace Logger {

// Writes the gzip form of `source` to `target` (replacing it). On failure a
// partly written `target` is removed; `source` is never touched.
Support::Status gzip_file(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace Logger
