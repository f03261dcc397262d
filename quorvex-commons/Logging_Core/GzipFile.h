#pragma once
// Compressing one file into the gzip format (readable by gunzip), at zlib's
// fastest level.

#include <string>

#include "Support_Core/FileWrite.h"
#include "Support_Core/Result.h"

namespace Logger {

// Writes the gzip form of the file `source` of `folder` to its file
// `target` (replacing it). The folder is reached as Support::open_folder
// does, and neither file through a link: a link on the way is refused. On
// failure a partly written `target` is removed; `source` is never touched.
Support::Status gzip_file(const Support::UnderRoot& folder, const std::string& source, const std::string& target);

}  // namespace Logger
