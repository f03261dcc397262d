#include "EditionWaits.h"

namespace launcher {

void watch_security_waits(const EditionWaitProbes& probes, const std::function<void(const std::string&)>& say,
                          Support::Sleeper& sleeper, std::stop_token stop) {
  bool health = false, bounds = false;
  // Steps of the health wait (at most kHealthReceiveWait each) or of the
  // sleeper once the result has come, counted towards the next bounds poll.
  std::chrono::milliseconds since_poll = kBoundsPollPeriod;
  while (!stop.stop_requested() && !(health && bounds)) {
    if (!bounds && since_poll >= kBoundsPollPeriod) {
      since_poll = std::chrono::milliseconds(0);
      if (probes.bounds_present()) {
        bounds = true;
        say("[*] The resource monitor has its learned bounds: it now compares the device's readings with them");
        continue;
      }
    }
    if (!health) {
      if (probes.health_result(kHealthReceiveWait)) {
        health = true;
        say("[*] First health result received: lib/Outlane now judges the groups");
      }
    } else if (!sleeper.sleep_for(kHealthReceiveWait, stop)) {
      return;
    }
    since_poll += kHealthReceiveWait;
  }
}

}  // namespace launcher
