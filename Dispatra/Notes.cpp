#include "Notes.h"

#include "Logging_Core/Logger.h"

namespace Dispatra {

void log_notes(Notes& notes) {
  for (const auto& [level, text] : notes.lines) {
    (level == Notes::Level::Info ? Logger::InfoLogger : Logger::WarningLogger).Print(text);
  }
  notes.lines.clear();
}

}  // namespace Dispatra
