/*
 * Escapes the text once, so the error log and the exit message get the same one-line form, log
 * first.
 */
#include "Logging_Core/Stop.h"

#include <string>

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "Support_Core/Exit.h"

namespace Logger {

void stop_program(int status, std::string_view text) {
  const std::string shown = outside_text(text);
  ErrorLogger.Print(shown);
  Support::exit_with_message(status, shown);
}

}  // namespace Logger
