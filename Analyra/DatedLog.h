#pragma once
// The program's dated plain log: one file per local day,
// data/logs/analytics-YYYY-MM-DD.log, one line per call:
// "YYYY/MM/DD hh:mm:ss " + prefix + text.

#include <string>

#include "Support_Core/Clock.h"

namespace Analyra {

// "[!] " for "Error", "[-] " for "Info", "[*] " for "Alert", else none.
std::string log_prefix(const std::string& code);

// Appends one line to `file` (created with mode 0644); a failed write is
// ignored. Outside text in `text` is the caller's to escape.
void appendlog(const std::string& file, const std::string& text, const std::string& code,
               Support::Clock& clock = Support::system_clock());

// The day's file under `root` (empty or ending in "/").
std::string dated_log_path(Support::Clock::time_point now, const std::string& root = "");

// appendlog on today's file.
void Ilog(const std::string& text, const std::string& code, Support::Clock& clock = Support::system_clock(),
          const std::string& root = "");

}  // namespace Analyra
