#pragma once
// The cloud root-cause client (package federated): log-in, listing, posting
// and deleting of a group's types on the cloud service over HTTPS, with a
// status line on standard output per call.
//
// Every call builds its own libcurl handle, so the root-cause workers call
// from their own tasks at once; they share only the settings (fixed at
// construction) and the access token and profile key (under a lock). With
// DISABLED set, or without a base URL or account, no call reaches the
// network and none writes a status line. The password travels in the log-in
// request only; the password, the token and the profile key are never
// logged or printed (the list URL is shown with "id=***").

#include <chrono>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "Support_Core/Clock.h"
#include "Support_Core/CurlLibrary.h"
#include "rootcause/CloudClient.h"
#include "rootcause/federated/Https.h"
#include "rootcause/federated/WireRecords.h"

namespace Analyra::federated {

using rootcause::CloudListing;
using rootcause::PostOutcome;

inline constexpr const char* kTokenPath = "api/v2/user/token";
inline constexpr const char* kListPath = "api/v2/device/GetAllRootCause";
inline constexpr const char* kAddUpdatePath = "api/v2/device/AddUpdateRootCause";
inline constexpr const char* kDeletePath = "api/v2/device/DeleteRootCause";

// The wait after a log-in.
inline constexpr std::chrono::milliseconds kTokenWait{500};
// A null list reply is asked for again this many times, this far apart,
// while the listing's overall bound leaves room for the wait; then it
// counts as no list (which deletes nothing).
inline constexpr int kMaxNullRetries = 30;
inline constexpr std::chrono::seconds kNullRetryWait{2};
// A post answered 400 is merged again and re-sent this many times, each
// after a fresh list, with this wait after each failed re-send and this
// time limit on each (the shorter of it and what the post's overall bound
// leaves).
inline constexpr int kMaxReSends = 5;
inline constexpr std::chrono::seconds kReSendWait{5};
inline constexpr std::chrono::seconds kReSendTimeLimit{15};

struct ClientSettings {
  std::string baseURL;   // ends in "/"; the paths are appended to it
  std::string USERNAME;
  std::string PASSWORD;
  std::string APIkey;    // General.APIkey: the profile key each log-in sets
  bool DISABLED = false;
  HttpSettings http;
};

class Client final : public rootcause::CloudClient {
 public:
  // Nothing is sent and libcurl is not opened until the first call.
  explicit Client(ClientSettings settings, const Support::CurlLibrary& curl = Support::CurlLibrary::process(),
                  const Support::Clock& clock = Support::system_clock(),
                  Support::Sleeper& sleeper = Support::real_sleeper(), std::ostream& out = std::cout);

  // DISABLED, or no base URL or account (one warning at construction).
  bool DISABLED() const { return disabled_; }

  void SetProfileKey(const std::string& key) override;

  // Sets the profile key from APIkey, logs in (POST kTokenPath, headers
  // Username and Password, empty body), keeps the reply's "accessToken",
  // writes the status line and waits kTokenWait. A failed log-in (no reply,
  // not 2xx, no JSON, no "accessToken", a token with a control character)
  // is logged and leaves the token empty; the calls after it then meet a
  // 401, which logs in once more. Empty when disabled.
  std::string GetAccessToken(std::stop_token stop = {}) override;

  // GET kListPath?id=<profile key, percent-encoded>&group=<groupID>. A null
  // reply is asked again (kMaxNullRetries, kNullRetryWait); the reply is
  // read with readListReply. The listing, its re-asks and their waits all
  // told, ends within the call time-out (http.callTimeout, on the clock
  // given). No list (ok false) when disabled, for a group without cloud
  // encoding, without a 2xx reply, for a reply readListReply refuses, when
  // the overall bound ends it, and when `stop` ends the call or its waits.
  CloudListing GetAllRC(const std::string& groupID, std::stop_token stop = {}) override;

  // POST kAddUpdatePath of the wire records of `packets` (never changed)
  // with `hashID` as "guid". Success is a 2xx reply. A 400 is followed by up
  // to kMaxReSends re-sends (reSendAndCombine), the first that succeeds
  // ending the call; after the last "Failed to Post" is printed. The post
  // with its re-sends, their listings and the waits ends within the call
  // time-out all told: a wait that would reach it ends the call instead.
  // Any other reply, or none, fails, as does a stop request. Fails when
  // disabled.
  PostOutcome PostRC(const fileIO::PacketList& packets, const std::string& hashID, const std::string& groupID,
                     std::stop_token stop = {}) override;

  // POST kDeletePath of `request` (the caller builds it, {"rootID": PTIDs})
  // with `hashID` as "guid". True on a 2xx reply; false when disabled.
  bool DeleteRC(const fileIO::Packet& request, const std::string& hashID, std::stop_token stop = {});

 private:
  std::string token() const;
  std::string profileKey() const;
  // The end of the overall bound of an operation (a listing, a post with
  // its re-sends, a delete, a log-in) begun now: the call time-out from now
  // on the steady clock; none for a time-out of 0.
  using Deadline = std::chrono::steady_clock::time_point;
  Deadline deadline() const;
  // The time left until `end`, at most a day.
  std::chrono::milliseconds left(Deadline end) const;
  std::string boundText() const;
  std::string login(std::stop_token stop, Deadline end);
  // `make` builds the request for a token; on a 401 the client logs in
  // once more and sends the request again with the new token. Each
  // request's time limit is cut to what is left until `end`; none is sent
  // once nothing is left.
  template <class Make>
  Support::Result<HttpReply> call(const Make& make, std::stop_token stop, Deadline end);
  CloudListing listing(const std::string& groupID, std::stop_token stop, Deadline end);
  // One re-send after a 400: a fresh list of the group, the rejected
  // packets merged into it (UpdateAndCombinePackets), and the post of one
  // entry per rejected packet: merged into a matching cloud type under that
  // type's ID and with its names, or unchanged under its own ID.
  PostOutcome reSendAndCombine(const fileIO::PacketList& rejected, const std::string& url, int64_t group,
                               const std::string& groupID, std::stop_token stop, Deadline end);
  HttpRequest postRequest(const std::string& path, std::string body, const std::string& hashID,
                          const std::string& token) const;
  // `text` with the password, the token and the profile key put out of sight.
  std::string masked(std::string text) const;

  ClientSettings settings_;
  bool disabled_ = false;
  const Support::CurlLibrary& curl_;
  const Support::Clock& clock_;
  Support::Sleeper& sleeper_;
  std::ostream& out_;
  mutable std::mutex mutex_;  // guards token_ and profileKey_
  std::string token_;
  std::string profileKey_;
};

}  // namespace Analyra::federated
