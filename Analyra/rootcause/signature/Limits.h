#pragma once
// Limits, status codes and index names of the root-cause signature library.
// The names are the ones the rest of the engine and the stored models use,
// misspellings included; the option names are off by one from their values
// on purpose (option 0 is "OPTION1").

#include <cstdint>
#include <string_view>

namespace Analyra::Signature {

inline constexpr int32_t kMaxNofChannels = 50;     // channels per group
inline constexpr int32_t kMaxOfPeriodLen = 50;     // rows per training period or inference cycle
inline constexpr int32_t kMaxOfWavePeriod = 30;    // values per signature row and per stored wave
inline constexpr int32_t kMaxOfWaveCycleRows = 20; // stored unknown waves per group

// Every cell of a DTW cost table starts at this value (not infinity): the
// stored statistics were made with it, so a path that would cost more than
// about a million is capped through the cells outside the band.
inline constexpr float kCellSentinel = 999999.0f;

inline constexpr std::string_view RootCauseStr = "00.02.01 - SDK";

enum RootCauseStatus : int32_t {
  E_RC_STATUS_SUCCESS = 0,
  E_RC_TRAIN_UPDATED = 1,
  E_RC_SIMPLECLASS_SIGNATURE_STATS_UPDATED = 2,
  E_RC_WAVE_UPDATED = 3,
  E_RC_CLUSTER_SIGNATURE_AND_STATS_UPDATED = 4,
  E_RC_EXCEED_MAX_OF_CHANNEL = -1,
  E_RC_EXCEED_MAX_OF_TRAIN_PERIOD = -2,
  E_RC_NOT_INITIATED = -3,
  E_RC_INFOLENGH_NOT_ALLOCATED = -4,
  E_RC_INFERENCE_PERIOD_ERROR = -5,
  E_RC_WAVE_DATA_MEMORY_ERROR = -6,
  E_RC_EXCEED_MAX_OF_WAVE_PERIOD = -7,
  E_RC_AI_FEED_RATE_COULD_NOT_ZERO = -8,
  E_RC_STATS_COEFFICIENT_ERROR = -9,
  // A row holding a value that is not finite: that row and the rest of its
  // cycle (training: of its period) are dropped, nothing else changes.
  E_RC_VALUE_NOT_FINITE = -10,
};

// Columns of a stats row.
enum StatsIndex : int32_t { E_RC_MEAN = 0, E_RC_STD = 1 };
// Entries of the `length` pair.
enum LengthIndex : int32_t { E_RC_WAVEINFO_LEN = 0, E_RC_SINGATUREINFO_LEN = 1 };
// Entries of the `classification` pair.
enum ClassificationIndex : int32_t { E_RC_CLASSIFIATION = 0, E_RC_CONFIDENCE = 1 };

// How two series of different lengths are compared: 0 at full lengths,
// 1 on the first values of the longer one, 2 on its last values.
enum LengthOption : int32_t {
  E_RC_DIFFERENT_PEIOD_OPTION1 = 0,
  E_RC_REMOVE_FROM_LAST_VALUE_OPTION2 = 1,
  E_RC_REMOVE_FROM_FIRST_VALUE_OPTION3 = 2,
  E_RC_DEFAULT_NO_OPTION = 3,
};

int32_t quorVex_RC_GetMaxNofChannels();
int32_t quorVex_RC_GetMaxOfPeriodLen();
int32_t quorVex_RC_GetMaxOfWavePeriod();
int32_t quorVex_RC_GetMaxOfWaveCycleRows();

// The constant text "00.02.01 - SDK".
std::string_view GetRootCauseVersion();

}  // namespace Analyra::Signature
