#pragma once
// The sensors of incoming payloads that no channel knows: their readings
// are dropped, and each is named in one warning, so that a renamed or
// mistyped sensor does not silence its channel without a word.

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "PayloadFormatter.h"
#include "Records.h"

namespace Intakor {

// At most this many unknown sensors are named; one more line says that
// further ones are not.
inline constexpr std::size_t kMaxNamedUnknownSensors = 64;

// The sensors `payload` names that are neither a key of `known` (the
// configured SensID texts and cycle tags) nor a configured SensName: the
// member names, and for records naming their sensor (`named_records`) the
// Id of each record. In byte order, each once.
std::vector<std::string> unknown_sensors(const Payload& payload, const ChannelIndex& channels,
                                         const std::unordered_set<std::string>& known, bool named_records);

class UnknownSensorWarnings {
 public:
  // The warning lines due for these unknown sensors: one for each not
  // named before, up to kMaxNamedUnknownSensors, then one line once.
  // Safe to call from several importer tasks.
  std::vector<std::string> lines_for(const std::vector<std::string>& sensors);

 private:
  std::mutex mutex_;
  std::set<std::string> named_;
  bool summary_written_ = false;
};

}  // namespace Intakor
