/*
 * Both functions change the pause only at four exact counts and otherwise return the one passed
 * in, so callers must feed the result back and count up by one: a skipped 5 would leave 10 s
 * standing until 10.
 */
#include "ReconnectSchedule.h"

namespace Intakor {

std::chrono::seconds mqtt_reconnect_pause(int pass, std::chrono::seconds current) {
  switch (pass) {
    case 5: return std::chrono::seconds(30);
    case 10: return std::chrono::seconds(60);
    case 15: return std::chrono::seconds(300);
    case 20: return std::chrono::seconds(3600);
    default: return current;
  }
}

std::chrono::seconds serial_retry_pause(int failures, std::chrono::seconds current) {
  switch (failures) {
    case 6: return std::chrono::seconds(30);
    case 11: return std::chrono::seconds(60);
    case 16: return std::chrono::seconds(300);
    case 21: return std::chrono::seconds(3600);
    default: return current;
  }
}

}  // namespace Intakor
