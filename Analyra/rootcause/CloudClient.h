#pragma once
// What the root-cause engine asks of the cloud root-cause service. The
// engine reaches the service only through this interface; DisabledCloud is
// the client of a device whose federation is off: it lists nothing and
// sends nothing.

#include <map>
#include <string>

#include "rootcause/fileIO/MetaRows.h"

namespace Analyra::rootcause {

// One listing of a group's cloud types.
struct CloudListing {
  fileIO::PacketList packets;              // the cloud's types, IDs local to the group
  std::string hashID;                      // the listing's guid, sent back with a post
  bool ok = false;                         // a list came (false: no reply, no "Data", or federation off)
  std::map<std::string, std::string> ptid; // cloud type id text -> the cloud's root id
};

class CloudClient {
 public:
  virtual ~CloudClient() = default;
  // Sets the device's profile key (PROFILEKEY) sent with every request.
  virtual void SetProfileKey(const std::string& key) = 0;
  // Logs in; the token is kept for the later calls. Empty when off.
  virtual std::string GetAccessToken() = 0;
  // The cloud's types of group `groupID` (decimal).
  virtual CloudListing GetAllRC(const std::string& groupID) = 0;
  // Sends `packets` (never changed: the wire records are built from copies);
  // true on success.
  virtual bool PostRC(const fileIO::PacketList& packets, const std::string& hashID, const std::string& groupID) = 0;
};

// Federation off: no token, no list, nothing sent.
class DisabledCloud final : public CloudClient {
 public:
  void SetProfileKey(const std::string&) override {}
  std::string GetAccessToken() override { return {}; }
  CloudListing GetAllRC(const std::string&) override { return {}; }
  bool PostRC(const fileIO::PacketList&, const std::string&, const std::string&) override { return false; }
};

}  // namespace Analyra::rootcause
