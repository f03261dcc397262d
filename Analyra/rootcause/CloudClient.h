#pragma once
// What the root-cause engine asks of the cloud root-cause service. The
// engine reaches the service only through this interface; DisabledCloud is
// the client of a device whose federation is off: it lists nothing and
// sends nothing.
//
// Every call takes a stop token: a stop request ends a call under way
// (within about a second) and the waits between its requests, and the call
// then fails as one that got no reply.

#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "rootcause/fileIO/MetaRows.h"

namespace Analyra::rootcause {

// One listing of a group's cloud types.
struct CloudListing {
  fileIO::PacketList packets;              // the cloud's types, IDs local to the group
  std::string hashID;                      // the listing's guid, sent back with a post
  bool ok = false;                         // a list came (false: no reply, no "Data", or federation off)
  std::map<std::string, std::string> ptid; // cloud type id text -> the cloud's root id
};

// What a post came to, and which types (the group's own IDs) the service
// took: the posted ones, or, after a refusal, those a re-send sent after
// merging them into the cloud's types (other IDs than the posted ones).
struct PostOutcome {
  bool ok = false;
  std::vector<int64_t> sentIDs;
};

class CloudClient {
 public:
  virtual ~CloudClient() = default;
  // Sets the device's profile key (PROFILEKEY) sent with every request.
  virtual void SetProfileKey(const std::string& key) = 0;
  // Logs in; the token is kept for the later calls. Empty when off.
  virtual std::string GetAccessToken(std::stop_token stop = {}) = 0;
  // The cloud's types of group `groupID` (decimal).
  virtual CloudListing GetAllRC(const std::string& groupID, std::stop_token stop = {}) = 0;
  // Sends `packets` (never changed: the wire records are built from copies).
  virtual PostOutcome PostRC(const fileIO::PacketList& packets, const std::string& hashID, const std::string& groupID,
                             std::stop_token stop = {}) = 0;
};

// Federation off: no token, no list, nothing sent.
class DisabledCloud final : public CloudClient {
 public:
  void SetProfileKey(const std::string&) override {}
  std::string GetAccessToken(std::stop_token = {}) override { return {}; }
  CloudListing GetAllRC(const std::string&, std::stop_token = {}) override { return {}; }
  PostOutcome PostRC(const fileIO::PacketList&, const std::string&, const std::string&,
                     std::stop_token = {}) override {
    return {};
  }
};

}  // namespace Analyra::rootcause
