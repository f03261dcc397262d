/*
 * Blocks the caller until the number read from a polled source changes, the polls run out or a
 * stop is requested. Texts pass through heartbeat_number before being compared, and no state
 * outlives the call.
 */
#include "Heartbeat.h"

#include <ostream>

#include "Logging_Core/TextForm.h"
#include "Support_Core/NumberText.h"

namespace Featrix {

double heartbeat_number(const std::string& text) {
  auto value = Support::parse_f64(text);
  return value ? value.value() : 0;
}

bool wait_for_heartbeat(const HeartbeatRead& read, Support::Sleeper& sleeper,
                        std::ostream& console, std::stop_token stop) {
  double reference = 0;
  for (long poll = 0; kUnlimitedHeartbeatWait || poll < kHeartbeatPolls; ++poll) {
    if (stop.stop_requested()) return false;
    std::optional<std::string> text = read();
    if (!text) {
      console << Logger::join_operands("Sync with Cognira. Key Doesn't Exist. Total retry: ",
                                       kHeartbeatPolls, " current:", poll)
              << '\n';
    } else {
      double value = heartbeat_number(*text);
      // If the first poll finds no key, the reference stays 0, so a later 5 ends the wait at once
      // while a later 0 does not.
      if (poll == 0) {
        reference = value;
      } else if (value != reference) {
        return true;
      }
    }
    if (!sleeper.sleep_for(kHeartbeatPause, stop)) return false;
  }
  console << "Cognira not running/updating\n";
  return false;
}

}  // namespace Featrix
