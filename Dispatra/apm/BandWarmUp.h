#pragma once
// The learning engine's warm-up as the output program counts it. The first
// bands of every engine run say nothing about their readings: the engine's
// windows are still filling (a band is centred on a prediction made from a
// window of SplitCounter past samples, and corrected by the error of the
// prediction before it), and its error statistics are still on their way
// from zero (exponential averages with each channel's MeanCalGain and
// StdCalGain). Which bands are warm-up is the shared rule of
// Configuration_Core/BandHolds.h; its length comes from here.

#include "Configuration_Core/Configuration.h"
#include "Configuration_Core/WarmUpLength.h"

namespace Dispatra {

using Configuration::kMaxWarmUpMessages;
using Configuration::kWarmUpResidue;
using Configuration::settling_cycles;

// The warm-up of an engine run in band messages, from the engine's settings
// and the configured channels (Configuration::warm_up_messages: the window
// fill and the slowest error statistic, at most kMaxWarmUpMessages and at
// most an hour at the feed period).
int warm_up_messages(const Configuration::ConfigStruct& config);

}  // namespace Dispatra
