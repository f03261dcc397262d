/*
 * Computes how many band messages count as warm-up and words that length for the console.
 * warm_up_messages takes the slowest result of settling_cycles over the channels, adds the window
 * fill and caps the sum. The text functions do not recompute it: the caller passes the count
 * together with the feed period.
 */
#include "Configuration_Core/WarmUpLength.h"

#include <algorithm>
#include <cmath>

namespace Configuration {

int settling_cycles(double factor) {
  if (!(factor > 0)) return 1;  // a memory of 0 or less, or not a number
  if (factor >= 1) return 0;
  // For a factor of 0.9, ln 0.1 / ln 0.9 is about 21.9, so 22 cycles.
  const double cycles = std::ceil(std::log(kWarmUpResidue) / std::log(factor));
  // Tested before the cast, because a factor just below 1 can give a count too large for an int.
  if (!(cycles < kMaxWarmUpMessages)) return kMaxWarmUpMessages;
  return std::max(1, static_cast<int>(cycles));
}

int warm_up_messages(const AiGeneralSettings& ai, const std::vector<Channel>& channels) {
  int statistics = 0;
  for (const auto& c : channels) {
    // MeanCalGain is already the share kept, while StdCalGain is the share replaced: 0.1 there
    // means a memory of 0.9.
    statistics = std::max({statistics, settling_cycles(c.MeanCalGain), settling_cycles(1.0 - c.StdCalGain)});
  }
  // Widened to 64 bits so that adding 1 to the largest SplitCounter cannot overflow.
  const std::int64_t window = std::max(0, ai.SplitCounter) + std::int64_t{1};
  std::int64_t bound = kMaxWarmUpMessages;
  if (ai.AiFeedRate > 0) {
    // Counted in band messages, not on a clock: a pause of the engine or of
    // the bus does not end a warm-up whose cycles have not run.
    const std::int64_t in_time =
        std::chrono::duration_cast<std::chrono::milliseconds>(kMaxWarmUpTime).count() / ai.AiFeedRate;
    // A feed period of 2000 ms allows 3600000 / 2000 = 1800 messages. A period longer than the
    // hour would divide to 0, hence the floor of 1.
    bound = std::min(bound, std::max<std::int64_t>(1, in_time));
  }
  return static_cast<int>(std::min(window + statistics, bound));
}

std::string feed_time_text(std::int64_t messages, std::int32_t feed_period_ms) {
  const std::int64_t ms = std::max<std::int64_t>(0, messages) * std::max<std::int32_t>(0, feed_period_ms);
  const std::int64_t seconds = (ms + 500) / 1000;
  if (seconds < 120) return std::to_string(seconds) + " s";
  // Rounds half up: 5390 s becomes 90 min and is shown as "1 h 30 min".
  const std::int64_t minutes = (seconds + 30) / 60;
  if (minutes < 60) return std::to_string(minutes) + " min";
  const std::int64_t hours = minutes / 60;
  const std::int64_t rest = minutes % 60;
  return std::to_string(hours) + " h" + (rest == 0 ? "" : " " + std::to_string(rest) + " min");
}

std::string warm_up_console_line(int messages, std::int32_t feed_period_ms) {
  if (messages <= kQuietWarmUpMessages) return "";
  // Whole seconds are shown as such, 2000 as "2 s", while 1500 stays "1500 ms" so that nothing is
  // rounded away.
  const std::string period = feed_period_ms % 1000 == 0 ? std::to_string(feed_period_ms / 1000) + " s"
                                                        : std::to_string(feed_period_ms) + " ms";
  return "[*] lib/Dispatra's fault detection waits " + std::to_string(messages) + " band messages (" +
         feed_time_text(messages, feed_period_ms) + " at the feed period of " + period +
         ") after each start of the learning engine: the engine warms up";
}

}  // namespace Configuration
