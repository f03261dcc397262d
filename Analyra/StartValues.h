#pragma once
// The analytics state stored in Redis by other parties, as the cycle reads
// it back: the per-group start values (<GroupID>_HS, _Days, _RL), the two
// start times and the two reset requests. Pure readings of the stored
// texts; the cycle does the Redis calls and the logging.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HealthModel.h"

namespace Analyra {

// What MGET gives for a key that is not there.
inline constexpr std::string_view kMissingKey = "nil";

// One stored start value: nothing when the key is missing (kMissingKey),
// else the number when the text parses (Support::parse_f64) and lies in
// [low, high], else 0 (as an unparsable one) with `refused` set.
std::optional<double> start_value(std::string_view text, double low, double high, bool& refused);

// A group's start values from the texts of its three keys. A score is a
// number in [0, 1]; days and remaining life are published in single
// precision, and days never go below 0. A missing score starts at 0 (it
// rises under the damping); missing days and remaining life start at the
// group's DTNM and nominal life, so a first run does not count down from 0.
struct StartValues {
  double H = 0;
  double D = 0;
  double RL = 0;
  // The suffixes ("_HS", "_Days", "_RL") of the keys whose text was refused.
  std::vector<std::string> refused;
};
StartValues group_start_values(const GroupParams& group, std::string_view hs, std::string_view days,
                               std::string_view rl);

// A stored start time (HS_Start_Time, RL_Start_Time): Unix seconds taken as
// a signed 32-bit number; any other text reads 0, as one that does not
// parse.
std::int64_t start_time_value(std::string_view text);

// Whether a reset key read (nothing when the read failed) asks for a reset:
// only the exact text "1" does.
bool reset_requested(const std::optional<std::string>& value);

}  // namespace Analyra
