/*
 * Hands the size limits and the version text to callers at run time, through plain functions that
 * take no arguments.
 */
#include "Limits.h"

namespace Analyra::Signature {

int32_t quorVex_RC_GetMaxNofChannels() { return kMaxNofChannels; }
int32_t quorVex_RC_GetMaxOfPeriodLen() { return kMaxOfPeriodLen; }
int32_t quorVex_RC_GetMaxOfWavePeriod() { return kMaxOfWavePeriod; }
int32_t quorVex_RC_GetMaxOfWaveCycleRows() { return kMaxOfWaveCycleRows; }
std::string_view GetRootCauseVersion() { return RootCauseStr; }

}  // namespace Analyra::Signature
