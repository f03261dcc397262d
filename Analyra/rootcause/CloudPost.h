#pragma once
// The post of a group's types to the cloud and the marking of what the
// service took, which every sender of types shares: the synchronisation,
// the storing of clustered types, the pull and the post tool mode.

#include <stop_token>
#include <string>

#include "Support_Core/Result.h"
#include "rootcause/CloudClient.h"

namespace Analyra::rootcause {

// Posts `packets` of group `groupID` with `hashID`, then marks as verified
// (MarkAsCV on `metaE` and `marked`) exactly the types the service took
// (PostOutcome::sentIDs): after a refusal a re-send may have taken the
// types merged into cloud types of other IDs, and a posted ID that was not
// taken stays unverified. A failed post marks nothing. Error: the post
// succeeded but its types cannot be marked (a short meta row: nothing is
// marked).
Support::Result<PostOutcome> postAndMark(CloudClient& cloud, const fileIO::PacketList& packets,
                                         const std::string& hashID, const std::string& groupID, fileIO::MetaE& metaE,
                                         fileIO::PacketList& marked, std::stop_token stop = {});

}  // namespace Analyra::rootcause
