#pragma once
// The status line the cloud client writes on standard output after each
// call's reply: "<unix ms>,<URL>,<request detail>,<HTTP status>,<payload
// detail>" and a line feed; a detail the call does not fill is one blank.

#include <ostream>
#include <string_view>

#include "Support_Core/Clock.h"

namespace Analyra::federated {

// A detail a call does not fill.
inline constexpr const char* kBlank = " ";

// Writes one whole line to `out` (whole lines also when several workers
// write at once). `api` is the URL as it may be shown: the caller has put
// "***" in place of the profile key.
void printAPIStatus(std::ostream& out, const Support::Clock& clock, std::string_view api,
                    std::string_view requestDetail, long apiStatus, std::string_view payLoadDetail);

}  // namespace Analyra::federated
