#pragma once
// The configured channels by name, for the lookups of the band messages.
// Built once when the configuration is known, it finds for a name the
// entry the configuration gives it (the first with exactly that name) in
// one hash lookup instead of a walk through every channel, with what the
// band records and the fault detection take from it. Each message's bands
// are looked up once, and both passes over the message (fault detection,
// sync message) use the same result.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Configuration_Core/Configuration.h"
#include "Readers.h"

namespace Dispatra {

struct IndexedChannel {
  const Configuration::Channel* entry = nullptr;
  std::string group_name;  // of the first health group with the entry's Group; "" when none
  bool priority = false;   // named in PriorityFaultDetection.Channels
};

// The entry of every band of a message, in the message's order (group by
// group, channel by channel); nullptr for a name the configuration lacks.
using BandEntries = std::vector<const IndexedChannel*>;

class ChannelIndex {
 public:
  // `config` must outlive the index and keep its channels as they are.
  explicit ChannelIndex(const Configuration::ConfigStruct& config);

  // The first configured channel of exactly that name, or nullptr.
  const IndexedChannel* find(std::string_view name) const;
  // Fills `out` with the entries of the bands of `bands` (its earlier
  // content is dropped; its room is kept for the next message).
  void resolve(const Cognira& bands, BandEntries& out) const;

 private:
  std::vector<IndexedChannel> channels_;
  std::unordered_map<std::string_view, std::size_t> by_name_;  // views of config's names
};

}  // namespace Dispatra
