#pragma once
// The texts of feature shaping's lines about payloads that lack configured
// sensors, and of the importer's about payloads it discards whole. The
// launcher finds them in those programs' output and shows them on the
// console, so both sides take them from here.

#include <string_view>

namespace Support {

// A payload lacks configured sensors; the line goes on with "the payloads
// lack sensor <name> (group <group>) since HH:MM:SS".
inline constexpr std::string_view kLackingPayloadLine = "Missing data in payload, waiting for the next one: ";
// The start of what follows kLackingPayloadLine.
inline constexpr std::string_view kPayloadsLack = "the payloads lack ";
// The payloads carry every configured sensor again after lacking some.
inline constexpr std::string_view kPayloadsWholeAgain = "the payloads carry every configured sensor again";

// The importer's lines about payloads it discards whole (not JSON, a field
// of the wrong form): while it does, nothing reaches feature shaping. The
// line goes on with the reason, which names the field where it can.
inline constexpr std::string_view kDiscardedPayloadLine = "Payloads discarded whole, waiting for the next one: ";
// A payload is taken again after some were discarded whole.
inline constexpr std::string_view kPayloadsTakenAgain = "the importer takes the payloads again";

}  // namespace Support
