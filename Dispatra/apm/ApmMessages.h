#pragma once
// The two messages of the APM road built from inbound data: the sync
// envelope of band records (one per configured channel of a band message)
// and the async envelope of health records (six value records per
// configured group, with its alert record in front when one is due).

#include <string>

#include "ChannelIndex.h"
#include "Configuration_Core/Configuration.h"
#include "HealthAlerts.h"
#include "Notes.h"
#include "Readers.h"
#include "Records.h"
#include "Support_Core/Clock.h"
#include "Support_Core/Result.h"

namespace Dispatra {

// One band record per channel of the message that has a configuration
// entry (the first with exactly its name); group and rank come from that
// entry, not from the group the channel stands under. Unknown channels are
// warned about in `notes` (a few named, the rest counted) and left out.
// The records stop where the envelope would pass `max_bytes` encoded; the
// cut is noted with the number of records kept.
MQTTMsg<quorVexMsg> create_apm_sync_message(const Cognira& bands,
                                            const Configuration::ConfigStruct& config,
                                            const std::string& device_id,
                                            const Support::Clock& clock, Notes& notes,
                                            std::size_t max_bytes = kMaxPublishedBytes);
// The same with the channels of `bands` already looked up: `entries` is
// what a ChannelIndex of `config` resolved for `bands`.
MQTTMsg<quorVexMsg> create_apm_sync_message(const Cognira& bands, const BandEntries& entries,
                                            const Configuration::ConfigStruct& config,
                                            const std::string& device_id,
                                            const Support::Clock& clock, Notes& notes,
                                            std::size_t max_bytes = kMaxPublishedBytes);

// What encode_within(create_apm_sync_message(bands, entries, ...,
// max_bytes), max_bytes) gives, byte for byte and with the same notes, each
// record written once straight into the text.
Support::Result<Encoded> encode_apm_sync_message(const Cognira& bands, const BandEntries& entries,
                                                 const Configuration::ConfigStruct& config,
                                                 const std::string& device_id,
                                                 const Support::Clock& clock, Notes& notes,
                                                 std::size_t max_bytes = kMaxPublishedBytes);

// The first Health_groups entry with that id, or the error
// "Unable to find the Group Id <id>".
Support::Result<const Configuration::HealthGroup*> getGroupConfigByGroupId(
    const Configuration::ConfigStruct& config, int group_id);

// Per group, in message order: unconfigured groups are skipped (noted);
// the score x 100 enters the window; the alert decision is asked for; the
// alert record (when due) and the six value records are appended. A group
// whose records could take the envelope beyond `max_bytes` encoded (its
// outside texts are copied into them) is refused, noted, before its score
// enters the window, so its alert state stays as it was.
MQTTMsg<asyncMsg> create_apm_async_message(const Analyra& groups,
                                           const Configuration::ConfigStruct& config,
                                           const std::string& device_id,
                                           HealthScoreQueue& window, HealthAlerting& alerts,
                                           const Support::Clock& clock, Notes& notes,
                                           std::size_t max_bytes = kMaxPublishedBytes);

// What encode_within(create_apm_async_message(groups, ..., max_bytes),
// max_bytes) gives, byte for byte and with the same notes and the same
// changes to `window` and `alerts`, each value record written once.
Support::Result<Encoded> encode_apm_async_message(const Analyra& groups,
                                                  const Configuration::ConfigStruct& config,
                                                  const std::string& device_id,
                                                  HealthScoreQueue& window, HealthAlerting& alerts,
                                                  const Support::Clock& clock, Notes& notes,
                                                  std::size_t max_bytes = kMaxPublishedBytes);

// `value` rounded to two decimals, halves away from zero.
double round_to_hundredths(double value);

}  // namespace Dispatra
