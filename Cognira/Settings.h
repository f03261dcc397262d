#pragma once
// What the learning engine reads of the configuration, as plain records.
// The run logic takes these, so it can be exercised without a configuration
// file; the program fills them once at start (Startup.h).

#include <string>
#include <vector>

namespace Cognira {

struct ChannelSettings {
  std::string ChanName;
  int Group = 0;
  std::string InputLocation;  // host:port
  std::string AILocation;     // host:port
  double MeanCalGain = 0;
  double StdCalGain = 0;
  double SigmaWarn = 0;
  double SigmaAlert = 0;
};

struct Settings {
  int InitialPeriodSecs = 0;  // a count of feed messages
  int SplitCounter = 0;       // hDim: past samples per channel in a window
  int TrainingSecs = 0;       // tDim: the cycle that ends training
  int AiFeedRate = 0;         // milliseconds per cycle
  int StalePeriods = 5;       // feed periods without a new reading before a channel is stale
  bool BoundsLimit = false;
  bool SendRaw = true;  // Outlane.SendRaw
  std::vector<ChannelSettings> Channels;
};

// How one engine process runs: its switches and its surroundings.
struct RunMode {
  bool train = false;
  bool security = false;
  std::string redis = "127.0.0.1:5005";  // default_redis_loc
  // The 10 µs pauses of the end-of-training solve (off only in tests and
  // benchmarks).
  bool solve_pauses = true;
  std::string model_dir = "data//models//";
};

}  // namespace Cognira
