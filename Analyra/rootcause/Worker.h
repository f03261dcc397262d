#pragma once
// The root-cause worker of one group: initialises the signature library
// for the group, starts the group's end-of-training watcher and then takes
// one finished cycle after another (from the bus, or from the
// integration-test input) and feeds its rows to the analysis step, with a
// cloud synchronisation before a receive whenever one is due.

#include <functional>
#include <span>
#include <stop_token>

#include "Support_Core/Result.h"
#include "rootcause/AnalysisStep.h"
#include "rootcause/EngineContext.h"
#include "rootcause/GroupState.h"

namespace Analyra::rootcause {

// What the worker feeds each row to: cTaskWrapper2, or a stand-in of a test.
using AnalysisStepFn = std::function<bool(std::span<const float> row, bool doTask, PreparedGroup& group,
                                          int& dataCounter, int& trainCounter, const AnalysisEnv& env)>;

// RootcauseMain. Ends when training is done, at the end of the integration
// input, after QVX_END (the end sequence then saves the Normal type if the
// library holds one: at least one completed training period), when the
// library cannot be initialised for the group (logged, only this group
// ends), or at once when `stop` is requested. A failed receive is never a
// message: it is logged and the next receive, after kReceiveBackoff, dials
// and subscribes again. A cycle message that is not a cycle of the group
// is logged and dropped (in training it counts as a bad cycle). Returns an
// error only for a fault that ends the whole run: integration-test input
// that cannot be read or is not valid.
Support::Status RootcauseMain(PreparedGroup group, const EngineContext& engine, std::stop_token stop,
                              const AnalysisStepFn& step = cTaskWrapper2);

}  // namespace Analyra::rootcause
