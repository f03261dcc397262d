#pragma once
// The texts of feature shaping's lines about payloads that lack configured
// sensors. The launcher finds them in that program's output and shows them
// on the console, so both sides take them from here.

#include <string_view>

namespace Support {

// A payload lacks configured sensors; the line goes on with "the payloads
// lack sensor <name> (group <group>) since HH:MM:SS".
inline constexpr std::string_view kLackingPayloadLine = "Missing data in payload, waiting for the next one: ";
// The start of what follows kLackingPayloadLine.
inline constexpr std::string_view kPayloadsLack = "the payloads lack ";
// The payloads carry every configured sensor again after lacking some.
inline constexpr std::string_view kPayloadsWholeAgain = "the payloads carry every configured sensor again";

}  // namespace Support
