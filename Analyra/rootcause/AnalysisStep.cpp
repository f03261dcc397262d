/*
 * Feeds one row at a time to the root-cause library and acts on the status it returns. A negative
 * status ends the step at once; otherwise training and inference take separate paths. Training
 * waits for a mature Normal type, saves it and reports the end through the return value. Inference
 * does nothing more until the last row of a cycle, then saves what the status says has changed,
 * and only afterwards turns the classification into a published result. Both paths work on the
 * same group state, so arrays and meta rows changed by one branch are what the later steps read.
 */
#include "rootcause/AnalysisStep.h"

#include <cmath>

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "rootcause/ClusterMerge.h"
#include "rootcause/fileIO/Writers.h"
#include "rootcause/signature/RootCause.h"

namespace Analyra::rootcause {

namespace analysis_step {
namespace {

using Signature::E_RC_SINGATUREINFO_LEN;
using Signature::E_RC_WAVEINFO_LEN;

// A failure becomes a log line and nothing else, so the step carries on with its remaining writes.
void logIfFailed(int gid, const char* what, const Support::Status& st) {
  if (!st) Logger::ErrorLogger.Print("group " + std::to_string(gid) + ": " + what + ": " + st.error().text);
}

void integrationRow(const EngineContext& e, int status, const std::array<int32_t, 2>& lengths, int gid) {
  logIfFailed(gid, "the integration result row is not written",
              fileIO::WriteIntegrationGo(e.root, 0, status, std::span<const int32_t, 2>(lengths), gid));
}

}  // namespace
}  // namespace analysis_step

RootCauseResult classificationResult(std::span<const float, 2> classify, const fileIO::MetaE& metaE, int groupID) {
  RootCauseResult r;
  r.Classification = "Unknown";
  r.Confidence = classify[Signature::E_RC_CONFIDENCE];
  const float value = classify[Signature::E_RC_CLASSIFIATION];
  // The index is the value truncated toward zero (2.7 names type 2).
  const bool inRange = std::isfinite(value) && value > -2.0f && value < static_cast<float>(metaE.size());
  // The range test must come before the cast, because converting a NaN or a float too large for
  // int is undefined. With 3 meta rows, 3.0 becomes -2 (no such row), -1.5 truncates to -1 and
  // -0.5 to 0.
  const int index = inRange ? static_cast<int>(value) : -2;
  // The ordinary unknown cycle: it keeps its confidence and logs nothing.
  if (index == -1) return r;
  const auto row = static_cast<std::size_t>(index);
  // The sign is tested first, so the huge value that -2 becomes as size_t never indexes metaE. A
  // row too short to hold the ignore mark counts as no type.
  if (index < 0 || metaE[row].size() <= fileIO::kMetaIsIgnored) {
    Logger::ErrorLogger.Print("group " + std::to_string(groupID) + ": classification " + Logger::float_text(value) +
                              " names no type of the " + std::to_string(metaE.size()) +
                              " meta rows; published as Unknown");
    return r;
  }
  r.Classification = metaE[row][fileIO::kMetaFriendlyName];
  r.TroubleshootingSteps = metaE[row][fileIO::kMetaTroubleshootingSteps];
  r.IsIgnored = fileIO::GetIsIgnored(static_cast<float>(index), metaE).value_or(0);
  return r;
}

// Stops at the first failure, so the meta file is written only after signature and statistics have
// succeeded.
Support::Status saveNormalType(const std::filesystem::path& root, PreparedGroup& group) {
  auto& s = group.state;
  auto& a = s.arrays;
  if (auto st = fileIO::UpdateMetaEInitial(a.meta, s.metaExternal, 1, false); !st) return st;
  if (auto st = fileIO::WriteSigGo(root, a.signature, a.signatureInfo, 1, s.numChannels, s.RCGroupID, false,
                                   s.metaExternal);
      !st)
    return st;
  if (auto st = fileIO::WriteStatsGo(root, a.stats, 1, s.numChannels, s.RCGroupID, false, s.metaExternal); !st)
    return st;
  return fileIO::WriteMetaGo(root, s.metaExternal, s.RCGroupID, false);
}

bool cTaskWrapper2(std::span<const float> data, bool doTask, PreparedGroup& group, int& dataCounter,
                   int& trainCounter, const AnalysisEnv& env) {
  const EngineContext& e = *env.engine;
  auto& s = group.state;
  auto& a = s.arrays;
  const int gid = s.RCGroupID;
  const int K = s.numChannels;
  // Counted before the library runs, so a row it rejects is counted too.
  ++dataCounter;

  // Read afresh for every row (a failure is logged for each), into the
  // group's kept buffer.
  analysis_step::logIfFailed(gid, "no statistics coefficients",
                             fileIO::GetStatsCoeffSlice(s.metaExternal, group.statsCoeff));
  // Besides the status, the code below reads the outcome from the arrays passed here: length, meta
  // and classification.
  const int32_t status = Signature::quorVex_RootCause(data, doTask, e.train, a.signature, a.signatureInfo, a.stats,
                                                      a.waves, a.wavesInfo, a.meta, a.length, a.classification,
                                                      *group.rcVariable, group.statsCoeff);
  Logger::Info("retCode for module", status);

  if (status < 0) {
    if (e.run.Integration) {
      *e.console << status << std::endl;
      analysis_step::integrationRow(e, status, a.length, gid);
      fileIO::integrationStopFlag = true;
    }
    return false;
  }

  if (e.train) {
    (void)env.r.set("rcTrainCounter", std::to_string(trainCounter));
    ++trainCounter;
    Logger::Info("Group:", gid, ", trainCounter: ", trainCounter, " , return code: ", status);
    // Both conditions are needed: with the right status, a Normal wave count of 19 keeps training
    // going and 20 ends it.
    if (status != Signature::E_RC_TRAIN_UPDATED || a.meta[0] < kMatureWaveCount) return false;
    analysis_step::logIfFailed(gid, "the Normal type is not saved", saveNormalType(e.root, group));
    s.numSigs = a.length[Signature::E_RC_SINGATUREINFO_LEN];
    if (e.run.Integration) {
      analysis_step::integrationRow(e, status, a.length, gid);
      fileIO::integrationStopFlag = true;
    }
    return true;
  }

  if (!doTask) return false;
  Logger::Info("Analyzing Data");
  const bool tessary = e.run.TESSARY;
  if (status == Signature::E_RC_SIMPLECLASS_SIGNATURE_STATS_UPDATED) {
    const int n = a.length[Signature::E_RC_SINGATUREINFO_LEN];
    // The meta rows are refreshed first because the three writers after them take those rows.
    // Unlike saveNormalType, a failed step does not hold back the next.
    analysis_step::logIfFailed(gid, "the meta rows are not updated",
                               fileIO::UpdateMetaEInitial(a.meta, s.metaExternal, n, tessary));
    analysis_step::logIfFailed(gid, "the signatures are not saved",
                fileIO::WriteSigGo(e.root, a.signature, a.signatureInfo, n, K, gid, tessary, s.metaExternal));
    analysis_step::logIfFailed(gid, "the statistics are not saved",
                fileIO::WriteStatsGo(e.root, a.stats, n, K, gid, tessary, s.metaExternal));
    analysis_step::logIfFailed(gid, "the meta rows are not saved",
                               fileIO::WriteMetaGo(e.root, s.metaExternal, gid, tessary));
  } else if (status == Signature::E_RC_WAVE_UPDATED) {
    analysis_step::logIfFailed(
        gid, "the waves are not saved",
        fileIO::WriteWavesGo(e.root, a.waves, a.wavesInfo, a.length[Signature::E_RC_WAVEINFO_LEN], K, gid, tessary));
    if (e.run.Integration) analysis_step::integrationRow(e, status, a.length, gid);
  } else if (status == Signature::E_RC_CLUSTER_SIGNATURE_AND_STATS_UPDATED) {
    // Runs before the integration row, which therefore reports the lengths as they stand after the
    // clustered types are stored.
    storeClusteredTypes(group, env);
    if (e.run.Integration) analysis_step::integrationRow(e, status, a.length, gid);
  }
  // Read after the branches above: 10 or 20 stored waves give a row, 0 or 15 give none.
  const int stored = a.length[Signature::E_RC_WAVEINFO_LEN];
  if (e.run.Integration && stored != 0 && stored % 10 == 0) analysis_step::integrationRow(e, status, a.length, gid);

  // The rows of this cycle: every classification resets the count.
  if (a.classification[Signature::E_RC_CLASSIFIATION] == -1.0f && dataCounter > Signature::kMaxOfWavePeriod)
    Logger::WarningLogger.Print("group " + std::to_string(gid) + ": an unknown cycle of " +
                                std::to_string(dataCounter) + " rows is longer than " +
                                std::to_string(Signature::kMaxOfWavePeriod) + " and is not kept for clustering");
  const RootCauseResult result = classificationResult(a.classification, s.metaExternal, gid);
  // Name and steps may have been copied from cloud types, hence outside_text before they reach the
  // log.
  Logger::Info(Logger::outside_text(result.Classification), result.Confidence,
               Logger::outside_text(result.TroubleshootingSteps), "\n\n");
  // A negative group index becomes a huge size_t and fails this test, so nothing is published for
  // it.
  if (e.output && static_cast<std::size_t>(s.rcGroupIndex) < e.output->size())
    (*e.output)[static_cast<std::size_t>(s.rcGroupIndex)].SetRootCause(result);
  analysis_step::logIfFailed(gid, "the Tessary line is not stored",
              fileIO::StoreTessary(e.root, gid, {result.Classification, std::to_string(dataCounter)}, tessary,
                                   dataCounter));
  // False here does not mean failure; true is kept for the end of training.
  return false;
}

}  // namespace Analyra::rootcause
