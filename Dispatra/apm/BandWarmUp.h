#pragma once
// The learning engine's warm-up as the output program sees it. The first
// bands of every engine run say nothing about their readings: the engine's
// windows are still filling (a band is centred on a prediction made from a
// window of SplitCounter past samples, and corrected by the error of the
// prediction before it), and its error statistics are still on their way
// from zero (exponential averages with each channel's MeanCalGain and
// StdCalGain). Bands of that stretch are misplaced on a healthy machine, so
// the fault detection judges none of them.
//
// The band message format has no mark of it, so the stretch is counted: the
// first warm_up_messages() band messages after the output program's start,
// and again after a message whose every band has zero width (the first band
// of each engine run: its error statistics are zero), are warm-up.

#include <cstdint>

#include "Configuration_Core/Configuration.h"
#include "Readers.h"

namespace Dispatra {

// What is left of a start's weight in a settled error statistic.
inline constexpr double kWarmUpResidue = 0.1;
// At most this many band messages are warm-up, whatever the gains.
inline constexpr int kMaxWarmUpMessages = 10000;

// Cycles until an exponential average with memory `factor` (the share of
// the old value kept per cycle) keeps at most kWarmUpResidue of its start:
// 1 for a memory of 0 or less (the newest value alone), 0 for a memory of 1
// or more (the statistic never moves: nothing to wait for), else
// ceil(ln residue / ln factor), at most kMaxWarmUpMessages.
int settling_cycles(double factor);

// The warm-up of an engine run in band messages: the window fill
// (SplitCounter + 1 messages, the second window of a corrected prediction
// included) and then the slowest error statistic of the configured
// channels (memories MeanCalGain and 1 - StdCalGain); at most
// kMaxWarmUpMessages. A SplitCounter below 0 counts as 0.
int warm_up_messages(const Configuration::ConfigStruct& config);

class BandWarmUp {
 public:
  // `messages`: the warm-up length (below 0: 0).
  explicit BandWarmUp(int messages);

  // Takes the next band message; whether its bands are past the warm-up
  // and are to be judged. A message with bands that all have zero width
  // starts a new engine run: it is the run's first warm-up message.
  bool settled(const Cognira& bands);

  // Whether the last message taken began a new engine run.
  bool restarted() const { return restarted_; }
  int length() const { return length_; }

 private:
  int length_;
  std::int64_t seen_ = 0;  // warm-up messages taken, at most length_ + 1
  bool restarted_ = false;
};

}  // namespace Dispatra
