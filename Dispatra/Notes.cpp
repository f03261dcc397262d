/*
 * Hands collected lines to the loggers, and caps repeated warnings by counting the surplus until
 * the destructor reports it.
 */
#include "Notes.h"

#include "Logging_Core/Logger.h"

namespace Dispatra {

void log_notes(Notes& notes) {
  for (const auto& [level, text] : notes.lines) {
    (level == Notes::Level::Info ? Logger::InfoLogger : Logger::WarningLogger).Print(text);
  }
  notes.lines.clear();
}

// Writes through a reference, so the Notes object must outlive this one.
BoundedWarnings::~BoundedWarnings() {
  if (more_ > 0) notes_.warning(summary_ + ": " + std::to_string(more_) + " more in this message");
}

void BoundedWarnings::add(std::string text) {
  if (named_ < kMaxNamedWarnings) {
    ++named_;
    notes_.warning(std::move(text));
  } else {
    ++more_;
  }
}

}  // namespace Dispatra
