#pragma once
// The out-of-band count of one band message: per configured health group
// the summed severity of its out-of-band channels (red count) and the
// number of channels looked at, the abnormal-channel names and penalty rows
// handed to the group's record, and, for the exporter tables, five cells
// per channel. Also the decoding of a band message into the bands of the
// configured groups and channels, and the judgement of one value against
// its band that the offline recompute shares.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rootcause/output/AnalyticsOutput.h"

namespace Analyra {

// One channel's band in a message (32-bit, as published).
struct Band {
  float U = 0;
  float R = 0;
  float L = 0;
};

// group id text -> channel name -> band.
using BandTable = std::map<std::string, std::map<std::string, Band>>;

// The bounds of the nominal-behaviour sibling (security mode).
struct NormaraBounds {
  double U = 0;
  double R = 0;
  double L = 0;
};

// A configured channel as the count sees it.
struct CountChannel {
  std::string name;
  std::int32_t group = 0;
};

// The verdict on one value against its band. Out of band means beyond the
// tolerance past either bound; the severity exists only for a value more
// than half a band width outside a band of positive width, and only when it
// is a finite number. An out-of-band value without a severity weighs 1.
struct BandJudgement {
  bool out = false;
  std::optional<double> severity;
  double weight() const { return out ? severity.value_or(1.0) : 0.0; }
};

// Severity of a value more than half a band outside: sqrt(d^2 t^2 -
// (t^2 - 1)) / d with d = min(|R-L|, |R-U|) / w, w half the width. A band
// of width 0 or less has no severity (nullopt), nor has a result that is
// not a finite number.
std::optional<double> severity(double U, double R, double L, double t);

// Out of band when R > U + tolerance or R < L - tolerance; the severity when
// R lies more than half a band width outside (the live count uses the
// tolerance 1e-5, the nominal-behaviour channels and the offline recompute
// 1e-6).
BandJudgement judge_band(double U, double R, double L, double t, double tolerance);

struct CountInput {
  std::vector<std::int32_t> group_ids;   // Health_groups order
  std::vector<double> intensity;         // same order
  std::vector<CountChannel> channels;    // configuration order
  std::optional<NormaraBounds> normara;  // set in security mode
  bool exporter_cells = false;           // Tessary mode
  std::string now_text;                  // RFC 3339 time of the count
};

struct CountResult {
  std::vector<double> redCounter;  // per configured group
  std::vector<double> cpg;
  // Per configured group, with the flag: five cells per channel of the
  // group (and per nominal-behaviour channel for the first group in
  // security mode). A channel the message did not carry, and every channel
  // of a group it did not carry, has empty band and alarm cells.
  std::vector<std::vector<std::string>> csvData;
  // Per configured group: whether the message carried it.
  std::vector<bool> present;
};

// getRedCounterSub: counts the groups of `bands` (configured groups only, as
// decode_bands leaves them) and fills the records of `output` (one per
// configured group, in order). Only the channels the message carried are
// counted; a group it did not carry is neither counted nor touched. The
// nominal-behaviour channels count into the first group when that group is
// present.
CountResult getRedCounterSub(const BandTable& bands, const CountInput& in, OutputList& output);

// Band messages are small; one beyond this is not a band message.
inline constexpr std::size_t kMaxBandPayloadBytes = 4u * 1024u * 1024u;
// Group keys of a message that match no configured group are reported cut
// to this many bytes.
inline constexpr std::size_t kMaxReportedKeyBytes = 64;

// The configured groups (id texts) and the channel names of each: what a
// band message is read for.
using BandLayout = std::map<std::string, std::set<std::string>>;
BandLayout band_layout(const std::vector<std::int32_t>& group_ids, const std::vector<CountChannel>& channels);

struct BandMessage {
  // The configured groups the message carried with at least one usable
  // band, and only their configured channels.
  BandTable bands;
  // Group keys that match no configured group, each cut to
  // kMaxReportedKeyBytes; nothing of them is kept beyond this call.
  std::vector<std::string> unknown_groups;
  // Bands of configured channels that were not three numbers within single
  // precision: refused, as if the message had not carried the channel.
  std::size_t refused_bands = 0;
  std::string first_refused;  // "<group>/<channel>" of the first, cut
};

// Decodes a Cognira_Output payload, read through the shared bounded JSON
// reader. Errors (the whole message refused): too large, not JSON, nested
// too deep, not an object whose values are objects.
Support::Result<BandMessage> decode_bands(const std::string& payload, const BandLayout& layout);

// RFC 3339 local time to the second with its offset ("Z" for UTC).
std::string rfc3339_local(std::int64_t unix_seconds);

// A 64-bit value as a 32-bit float when it lies within single precision
// (values that round to the largest float included); nothing otherwise,
// never converting a value the cast cannot hold.
std::optional<float> to_f32(double value);

}  // namespace Analyra
