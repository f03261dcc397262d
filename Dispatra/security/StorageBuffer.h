#pragma once
// The buffer file of the storage mode, data/models/<name>: one line per
// stored message, oldest first, "<Unix seconds>,<one-line JSON>\n".
//
// The file is named below the agent root: data/models/ and the file are
// reached through no link (Support::UnderRoot), for reading too, so a link
// planted there is refused rather than read, trimmed or emptied.
//
// The launcher moves every file of data/models/ to and from its shift
// folders at stop and at a shift change, so the file is opened for each
// operation and never held open between calls; a file that has gone is
// made again by the next append.
//
// A line whose time field is not a whole number, or whose message is not a
// well-formed envelope with a record list (or a null one), is dropped with
// a warning wherever it is met: when trimming and when merging.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "Notes.h"
#include "Support_Core/FileWrite.h"
#include "Support_Core/Result.h"

namespace Dispatra {

inline constexpr const char* kStorageFolder = "data/models/";
inline constexpr const char* kStorageFile = "securityData";

// One line of the file, its line feed left out: the time and the message,
// or why the line cannot be used.
struct StoredLine {
  std::int64_t t = 0;
  std::string_view message;
};
Support::Result<StoredLine> parse_stored_line(std::string_view line);

// Appends "<t>,<message>\n" with one write (the file made with mode 0644,
// data/models/ too, when missing). The error: the file cannot be opened or
// written, or is a link (never written through).
Support::Status appendFile(const Support::UnderRoot& path, const std::string& message, std::int64_t t);

struct TrimLimits {
  std::int32_t max_rows = 0;  // MAX_ROWS
  std::int32_t max_secs = 0;  // MAX_SECS
};

// Removes the head line of the open file `fd` while it is more than
// `max_secs` older than `now` or `stored_rows` (lowered by one for each
// removal) is above `max_rows`; a head line that cannot be used goes too,
// with a warning. Only the head line is judged in each pass. Each removal
// writes the rest at offset 0, truncates and syncs the file. True when a
// line was removed; the error: a file operation failed.
Support::Result<bool> checkRecords(int fd, std::int32_t& stored_rows, std::int64_t now, TrimLimits limits,
                                   Notes& notes, std::ostream* console);

// Empties the file (never through a link); a failure (a missing file
// included) prints "Failed to truncate: <error>" on `console` and is
// returned.
Support::Status remove_all_data(const Support::UnderRoot& path, std::ostream* console);

// The file opened for reading and writing for checkRecords (made with mode
// 0644 when missing), never through a link. The caller closes it.
Support::Result<int> open_for_trimming(const Support::UnderRoot& path);

// The merged message of every usable line (merge_feeds), or "" when there
// is none. The error: the file cannot be read, or is a link.
Support::Result<std::string> get_stored_data(const Support::UnderRoot& path, Notes& notes);

}  // namespace Dispatra
