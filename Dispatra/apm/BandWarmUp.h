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
#include "Configuration_Core/WarmUpLength.h"
#include "Readers.h"

namespace Dispatra {

using Configuration::kMaxWarmUpMessages;
using Configuration::kWarmUpResidue;
using Configuration::settling_cycles;

// The warm-up of an engine run in band messages, from the engine's settings
// and the configured channels (Configuration::warm_up_messages: the window
// fill and the slowest error statistic, at most kMaxWarmUpMessages and at
// most an hour at the feed period).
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
