#pragma once
// Reading the keys of the output server that other programs write (the
// threshold overrides Sensors-*, the trigger QVX, agentVersion, ID_MAP, the
// group scores <group>_HS): each within a bound on its length, read by one
// bounded command so that a huge value is never fetched, and with an error reply
// (WRONGTYPE, say) or a value beyond the bound taken as a bad value that
// the caller ignores with a warning, once per key and cause, not as a lost
// connection.

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "OutputClient.h"

namespace Dispatra {

// The bounds of the outside keys' values, in stored bytes.
inline constexpr std::size_t kMaxOverrideBytes = 64;  // Sensors-*: a whole number
inline constexpr std::size_t kMaxTriggerBytes = 64;   // QVX: "yes" or "no"
inline constexpr std::size_t kMaxVersionBytes = 256;  // agentVersion
inline constexpr std::size_t kMaxScoreBytes = 64;     // <group>_HS: one number

enum class KeyCoding {
  Plain,    // name and value as they are
  Wrapper,  // through the enciphering bus wrapper
};

struct OutsideValue {
  enum class Outcome {
    Value,    // `value` holds it
    Missing,  // no such key
    Bad,      // an error reply or a value beyond the bound; `error` says which
    Lost,     // the server could not be reached; `error` says why
  };
  Outcome outcome = Outcome::Missing;
  std::string value;
  std::string error;
};

// One bounded read of `key` (RedisClient::get_bounded). With `persist`, a
// lost connection is tried again as OutputClient::retried does before
// Lost stands; without, it stands at once (OutputClient::once, which warns
// about the lost server).
OutsideValue read_outside_key(const OutputClient& output, const std::string& key, std::size_t max_bytes,
                              KeyCoding coding, bool persist);

// Remembers which warnings were written: one per key and cause (the error
// text with its digits left out, so a value that changes its length is one
// cause). At most kMaxKeyWarnings are remembered; beyond, nothing more is
// written. Safe to call from several tasks.
inline constexpr std::size_t kMaxKeyWarnings = 256;
class KeyWarnings {
 public:
  // True the first time for `key` and the cause of `error`.
  bool first(const std::string& key, const std::string& error);

 private:
  std::mutex mutex_;  // guards seen_
  std::set<std::pair<std::string, std::string>> seen_;
};

// Warns "<key> cannot be used (<error>): <consequence>", once per key and
// cause through `warnings`.
void warn_bad_key(KeyWarnings& warnings, const std::string& key, const std::string& error,
                  const std::string& consequence);

}  // namespace Dispatra
