#pragma once
// Reader types of the two inbound messages of the APM road and their strict
// decoders: the bands of the learning engine (Cognira_Output[_RAW]) and the
// per-group results of the health analytics (Analytics).
//
// Decoding rules: a key goes to the field of exactly that name, else to the
// field whose name equals it ignoring ASCII case; unknown keys are skipped;
// of two equal keys the later wins; null leaves a field at zero. A value of
// the wrong type (a fraction or an exponent in an integer field, a text
// where a number belongs) fails the whole message.
//
// A number of the right type that cannot be the quantity it stands for (not
// finite, a band value beyond single precision, a score or a confidence
// outside 0 to 1) drops only what carries it: the channel of a band, the
// group record of a results message, the one inspection result. It is
// counted in `Dropped`, and the message is otherwise taken.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Support_Core/Result.h"

namespace Dispatra {

// Messages longer than this are refused before parsing: a band message of
// a few hundred channels or a results list of a few hundred groups stays
// far below it.
inline constexpr std::size_t kMaxMessageBytes = 4u * 1024u * 1024u;

// What a decoder left out of a message it otherwise took.
struct Dropped {
  std::size_t values = 0;  // parts refused for a number out of range
  std::string first;       // why the first of them was refused
  std::size_t repeats = 0;  // group records of an id the message already held
};

struct ChannelAiOutput {
  float U = 0;
  float R = 0;
  float L = 0;
};

// Channel name -> band, in message order (names unique; a repeated name
// replaces the earlier band in its place).
using ChannelData = std::vector<std::pair<std::string, ChannelAiOutput>>;
// Group id text -> channels, in message order (ids unique, as above).
using Cognira = std::vector<std::pair<std::string, ChannelData>>;

struct RootCause {
  std::string Classification;
  double Confidence = 0;
  std::string TroubleshootingSteps;
  std::string JsonText;
  std::int32_t IsIgnored = 0;
};

struct GroupData {
  std::int32_t GroupId = 0;
  double HealthScore = 0;
  double DTM = 0;
  double RL = 0;
  double DutyRate = 0;
  std::vector<std::string> AbnormalChannels;
  Dispatra::RootCause RootCause;
};

using Analyra = std::vector<GroupData>;

// A band message: a JSON object of objects of {U, R, L}; null is an empty
// message. A band with a value out of range is left out of its group.
Support::Result<Cognira> decode_cognira(std::string_view text, Dropped* dropped = nullptr);
// The same through the JSON tree alone: what decode_cognira does with a
// text that is not in the engine's plain form (see PlainBands.h).
Support::Result<Cognira> decode_cognira_tree(std::string_view text, Dropped* dropped = nullptr);
// A results message: a JSON list of group records; null is an empty list.
// A group id is taken once: a later record of an id already held is left
// out (counted in `repeats`), so one message yields at most one record per
// group however often it names it. A record whose HealthScore or
// RootCause.Confidence is outside 0 to 1 (or any number not finite) is left
// out too.
Support::Result<Analyra> decode_analyra(std::string_view text, Dropped* dropped = nullptr);

// One inspection result of the outside vision engine. Its image makes it
// larger than the other messages, hence a bound of its own.
inline constexpr std::size_t kMaxVisionMessageBytes = 64u * 1024u * 1024u;
struct ComputerVisionOutput {
  std::string ImageID;
  std::string ShiftID;
  std::int32_t GroupID = 0;
  std::string GroupName;
  std::int32_t InspectionCount = 0;
  std::string Classification;
  double Confidence = 0;
  double QualityScore = 0;
  double NormalConfidence = 0;
  std::string Status;
  std::string B64ImgData;
};
// A result: a JSON object; every call gives a fresh record, so a key the
// message lacks is empty or zero, never a previous message's value. A
// result whose Confidence, QualityScore or NormalConfidence is outside 0
// to 1 is refused (an error that says which): its records would not mean
// anything, or could not be written at all.
// With `dropped`, such a refusal is also counted there (values 1), so the
// caller can tell it from a message that does not decode.
Support::Result<ComputerVisionOutput> decode_cv(std::string_view text, Dropped* dropped = nullptr);

}  // namespace Dispatra
