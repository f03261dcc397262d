#pragma once
// Initialisation and the per-row analysis call of the signature library.
// No I/O, no logging, no exceptions, no heap allocation in the analysis;
// all state is in the records and arrays handed in, so calls for different
// groups may run on different threads at once (one group's calls are
// serial).

#include <cstdint>
#include <span>

#include "Limits.h"
#include "Records.h"

namespace Analyra::Signature {

// Sets up a group's running state. Checks in this order: more than 50
// channels (or fewer than 0) gives E_RC_EXCEED_MAX_OF_CHANNEL; a period
// above 50 or below 1 gives E_RC_EXCEED_MAX_OF_TRAIN_PERIOD; a period above
// 30 gives E_RC_EXCEED_MAX_OF_WAVE_PERIOD (the normal waveform holds 30
// values); a feed of 0 ms gives E_RC_AI_FEED_RATE_COULD_NOT_ZERO. The
// cluster limit is stored even when a check fails; any failure leaves the
// record unusable. Resets the counters and cycle buffers, never the model.
int32_t initRootCause(int32_t totalNumOfChannels, int32_t cyclePeriod, int32_t clusterLimit, int32_t aiFeedRate,
                      float rcLevel, ROOTCAUSE_GLOBAL& rcVariable);

// The analysis call, once per row of K = intTotalChannels values.
// Training (train) learns type 0 over periods of cyclePeriod rows: 1 at
// the end of every period after the first, else 0. Its distance statistics
// are those of each period to the waveform before it (the waveform is the
// mean of the periods but the first). Inference gathers rows
// up to the row flagged doTask and then classifies the cycle: 2 when a
// young matched type was updated, 3 when the stored waves changed, 4 when
// clustering created types, 0 otherwise; classification gets [type,
// confidence] or [-1, 1.0]. Every array must hold what `length` counts
// (types: E_RC_INFOLENGH_NOT_ALLOCATED otherwise; 20 waves of K channels:
// E_RC_WAVE_DATA_MEMORY_ERROR otherwise); a row shorter than K, or a 51st
// row of a cycle, gives E_RC_INFERENCE_PERIOD_ERROR. After any
// classification, good or failed, the cycle buffer starts afresh. An
// unknown cycle longer than 30 rows is classified but never stored. A cycle
// far from every type (no distance sum below 2e9, at full length or by a
// length option) is unknown: [-1, 1.0], kept as a wave like any unknown
// cycle. A row holding a value that is not finite (NaN, an infinity) gives
// E_RC_VALUE_NOT_FINITE and drops its cycle: the rows gathered before it
// and every row after it up to the row flagged doTask (training: the
// period's rows, up to the period's end) return E_RC_VALUE_NOT_FINITE and
// change nothing; the next cycle is classified as on a fresh buffer. A
// statsCoeff of the matched type that is not finite is refused like one
// that is not above 0 (E_RC_STATS_COEFFICIENT_ERROR).
int32_t quorVex_RootCause(std::span<const float> signalSource, bool doTask, bool train, std::span<float> signature,
                          std::span<int32_t> signatureInfo, std::span<float> stats, std::span<float> waves,
                          std::span<int32_t> wavesInfo, std::span<int32_t> meta, std::span<int32_t, 2> length,
                          std::span<float, 2> classification, ROOTCAUSE_GLOBAL& rcVariable,
                          std::span<const float> statsCoeff);

// Known when maxZ < 3, or when maxZ < 7 and averageZ < 2.
bool isKnownCycle(float maxZ, float averageZ);

// 0.5 + 0.5 (1 - averageZ^e / 3^e) with e = (w + 1) / 20 + 1 (integer
// division), powers in double, clamped to [0, 1].
float cycleConfidence(float averageZ, int32_t w);

}  // namespace Analyra::Signature
