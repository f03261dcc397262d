#pragma once
// Whether the learning engine can run on the models in the model folder:
// they are bound to the bus key that enciphered them and to the channel list
// they were trained on. Models that do not fit are treated like missing
// ones (a training run), instead of an engine that ends at every start.

#include <string>
#include <vector>

#include "Configuration_Core/ConfigRecords.h"
#include "Support_Core/Result.h"

namespace launcher {

// What the engine's models depend on.
struct ModelShape {
  std::vector<Configuration::Channel> channels;  // in configuration order
  int split_counter = 0;                          // AI_general.SplitCounter
  bool bounds_limit = false;                      // AI_general.BoundsLimit
};

// Reads every model the engine would load from `dir` (ending in "/"): per
// health group of the channels, "model_<group>" of (members × SplitCounter)
// rows of (members) values, and with BoundsLimit "bound_limit" of one row of
// two values per channel, each deciphered under `bus_key`. The first that
// is missing, unreadable or of another shape is the error. A SplitCounter
// below 1 is the engine's own start-up error: nothing is judged then.
Support::Status models_fit(const std::string& dir, const ModelShape& shape, const std::string& bus_key);

}  // namespace launcher
