#pragma once
// The envelopes of the security use case's messages. Two forms:
// - MQTTMsg: {"apikey":…,"feedid":…,"identifier":{"device_id":…},
//   "channel_definition_id":…,"feed":[…]};
// - DynamicMQTTMsg, the network-mode form: {"deviceId":…,"data":{ the five
//   members above, in the same order }}.
// `apikey` and `feedid` are written as "" or null, as each kind of message
// asks; `feed` is null when there are no records. Metric records
// (quorVexMsg) are written with `unix_time` and `time_span` null.

#include <optional>
#include <string>
#include <vector>

#include "Records.h"
#include "Support_Core/Result.h"

namespace Dispatra {

// The channel-definition id of alert and security async messages.
inline constexpr const char* Channel_defid = ASYNC_CHANNEL_DEFINITION_ID;

struct SecurityEnvelope {
  // Set: the network-mode form, with this text as `deviceId`.
  std::optional<std::string> deviceId;
  // identifier.device_id.
  std::string device_id;
  std::string channel_definition_id = Channel_defid;
  // true: `apikey` and `feedid` are ""; false: null.
  bool empty_texts = true;
};

// The envelope around `records`, compact or indented with `indent` blanks a
// level; an error (nothing written) when a number has no JSON form.
Support::Result<std::string> encode_envelope(const SecurityEnvelope& envelope,
                                             const std::vector<asyncMsg>& records, int indent = 0);
Support::Result<std::string> encode_envelope(const SecurityEnvelope& envelope,
                                             const std::vector<quorVexMsg>& records, int indent = 0);

}  // namespace Dispatra
