/*
 * Posts types and marks those taken. A refused post comes back as a value with ok false, while a
 * marking failure is an error, so callers must test both.
 */
#include "rootcause/CloudPost.h"

namespace Analyra::rootcause {

Support::Result<PostOutcome> postAndMark(CloudClient& cloud, const fileIO::PacketList& packets,
                                         const std::string& hashID, const std::string& groupID, fileIO::MetaE& metaE,
                                         fileIO::PacketList& marked, std::stop_token stop) {
  PostOutcome posted = cloud.PostRC(packets, hashID, groupID, stop);
  if (!posted.ok) return posted;
  if (auto st = fileIO::MarkAsCV(metaE, posted.sentIDs, marked); !st) return st.error();
  return posted;
}

}  // namespace Analyra::rootcause
