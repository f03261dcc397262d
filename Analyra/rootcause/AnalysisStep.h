#pragma once
// The analysis step: one row of a finished cycle into the signature
// library, and what the library's status asks for: in training the row
// count and the save of a mature Normal type; in inference, on the last
// row, the saves of the changed model, the merge of newly clustered types,
// the integration result rows and the classification in the group's
// result record.

#include <span>
#include <stop_token>
#include <string>

#include "SafeRedis_Core/RedisClient.h"
#include "rootcause/EngineContext.h"
#include "rootcause/GroupState.h"

namespace Analyra::rootcause {

// Beyond the group itself: the shared engine values and the worker's bus
// client (the counter key rcTrainCounter).
struct AnalysisEnv {
  const EngineContext* engine = nullptr;
  SafeRedis::RedisClient r;
  std::stop_token stop{};  // ends a cloud call of the step under way (the worker's stop or QVX_END)
};

// A Normal type is mature once this many training periods are counted.
inline constexpr int kMatureWaveCount = 20;

// What the step publishes for a classification [index, confidence]: the
// type's name, steps and ignore mark for an index of a meta row, "Unknown"
// (empty steps, not ignored) for -1. An index that is no meta row (or not
// finite) is logged and published as "Unknown" too.
RootCauseResult classificationResult(std::span<const float, 2> classify, const fileIO::MetaE& metaE, int groupID);

// cTaskWrapper2: feeds `data` (one value per channel) with the last-row
// flag `doTask`; counts dataCounter and, in training, trainCounter (its
// value before the count goes to rcTrainCounter). Returns true when
// training is done (status 1 with the Normal wave count at 20 or more: the
// Normal type is then saved, also in Tessary mode).
bool cTaskWrapper2(std::span<const float> data, bool doTask, PreparedGroup& group, int& dataCounter,
                   int& trainCounter, const AnalysisEnv& env);

// Saves the Normal type (type 0) of the group: its meta row, signature and
// stats, written in any mode.
Support::Status saveNormalType(const std::filesystem::path& root, PreparedGroup& group);

}  // namespace Analyra::rootcause
