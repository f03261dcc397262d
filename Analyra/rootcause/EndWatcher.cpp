/*
 * Blocks a group's watcher until one message arrives on QVX_END, then ends the group's work. The
 * received text is only logged, so its arrival alone sets the shared stop flag. A wake-up on the
 * group's cycle channel follows, since a receive waiting there does not look at the flag by
 * itself.
 */
#include "rootcause/EndWatcher.h"

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "SafeRedis_Core/BusWrapper.h"

namespace Analyra::rootcause {

namespace end_watcher {
namespace {
// Only the arrival of QVX_END counts; its log line shows this much of it.
constexpr std::size_t kMaxLoggedMessageBytes = 1024;
}  // namespace
}  // namespace end_watcher

std::string cycleChannel(const std::string& groupID) { return "SecretAbnormalCycle_" + groupID; }

void EndOfAI(std::atomic<bool>& stop, const std::string& groupid_string, const SafeRedis::RedisClient& rTest,
             Support::Sleeper& sleeper, std::stop_token cancel, std::stop_source* ended) {
  auto sub = SafeRedis::Subscribe(rTest, "QVX_END", SafeRedis::Custom_decrypt);
  std::string message;
  for (;;) {
    auto got = SafeRedis::Subscriber(sub, SafeRedis::Custom_decrypt, cancel);
    // Cancel is tested before the result, so a message that arrives together with a cancel is
    // dropped and `stop` stays unset.
    if (cancel.stop_requested()) return;
    if (got) {
      message = std::move(got.value());
      break;
    }
    Logger::WarningLogger.Print("group " + groupid_string + ": QVX_END cannot be received (" +
                                Logger::outside_text(got.error().text) + "); trying again");
    if (!sleeper.sleep_for(kReceiveBackoff, cancel)) return;
  }
  Logger::InfoLogOnly.Print("QVX_END detected shutting down");
  if (message.size() > end_watcher::kMaxLoggedMessageBytes) message.resize(end_watcher::kMaxLoggedMessageBytes);
  Logger::InfoLogger.Print("message received on qvx_end: " + Logger::outside_text(message));
  // Set before the wake-up is published, so that a worker woken by it already finds the flag true.
  stop = true;
  if (ended) ended->request_stop();
  SafeRedis::Publish(rTest, cycleChannel(groupid_string), kWakeUp, SafeRedis::Custom_encrypt);
}

}  // namespace Analyra::rootcause
