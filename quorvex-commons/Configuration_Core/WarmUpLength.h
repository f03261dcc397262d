#pragma once
// How long the learning engine's bands are not worth judging after a start,
// from its settings. The engine's windows fill first (a band is centred on
// a prediction made from a window of SplitCounter past samples, corrected by
// the error of the prediction before it), then its error statistics settle
// from zero (exponential averages with each channel's MeanCalGain and
// StdCalGain). The output program's fault detection waits that long; the
// launcher says on the console how long it is.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Configuration_Core/ConfigRecords.h"

namespace Configuration {

// What is left of a start's weight in a settled error statistic.
inline constexpr double kWarmUpResidue = 0.1;
// At most this many band messages are warm-up, whatever the gains.
inline constexpr int kMaxWarmUpMessages = 10000;
// At most this long, at the feed period, is warm-up: slow gains at a slow
// feed would otherwise leave the fault detection blind for days.
inline constexpr std::chrono::hours kMaxWarmUpTime{1};
// A warm-up of at most this many band messages passes unsaid on the console.
inline constexpr int kQuietWarmUpMessages = 5;

// Cycles until an exponential average with memory `factor` (the share of
// the old value kept per cycle) keeps at most kWarmUpResidue of its start:
// 1 for a memory of 0 or less (the newest value alone), 0 for a memory of 1
// or more (the statistic never moves: nothing to wait for), else
// ceil(ln residue / ln factor), at most kMaxWarmUpMessages.
int settling_cycles(double factor);

// The warm-up in band messages: the window fill (SplitCounter + 1 messages,
// the second window of a corrected prediction included) and then the
// slowest error statistic of `channels` (memories MeanCalGain and
// 1 - StdCalGain); at most kMaxWarmUpMessages, and at most the messages of
// kMaxWarmUpTime at the feed period AiFeedRate (at least 1; no such bound
// for an AiFeedRate of 0 or less). A SplitCounter below 0 counts as 0.
int warm_up_messages(const AiGeneralSettings& ai, const std::vector<Channel>& channels);

// `messages` feed periods of `feed_period_ms` as a short text for people:
// "27 s", "38 min", "1 h", "1 h 30 min" (rounded to the unit).
std::string feed_time_text(std::int64_t messages, std::int32_t feed_period_ms);

// The console line that says how long the fault detection waits: "" for a
// warm-up of at most kQuietWarmUpMessages, else "[*] lib/Dispatra's fault
// detection waits <n> band messages (<time> at the feed period of <p>) ...".
std::string warm_up_console_line(int messages, std::int32_t feed_period_ms);

}  // namespace Configuration
