/*
 * Talks to the cloud service that holds the groups' root-cause types: log-in, list, add or update,
 * and delete. Each public request sets one deadline and hands it down, so a repeated log-in, the
 * retries and the re-sends share one time budget. Requests other than the log-in pass through
 * call(), which logs in again once when the token is refused. A post answered with 400 is merged
 * with a fresh list and sent anew. The token and the profile key are shared between threads under
 * the mutex; failures are logged and come back as empty or false results.
 */
#include "rootcause/federated/Client.h"

#include <algorithm>
#include <type_traits>

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "Support_Core/JsonRead.h"
#include "Support_Core/JsonWriter.h"
#include "rootcause/federated/StatusLine.h"
#include "rootcause/fileIO/Merge.h"
#include "rootcause/fileIO/PacketValues.h"

namespace Analyra::federated {

namespace client {
namespace {

bool success(long status) { return status >= 200 && status < 300; }

// Joins the items with dashes for the status line: 3, 5 and 8 give "3-5-8", and an empty list
// gives an empty text.
template <class T>
std::string joined(const std::vector<T>& items) {
  std::string out;
  for (const auto& v : items) {
    if (!out.empty()) out += '-';
    if constexpr (std::is_same_v<T, std::string>) {
      out += v;
    } else {
      out += std::to_string(v);
    }
  }
  return out;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. An empty search text would match at every position and never end, hence the
// early return.
void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace
}  // namespace client

Client::Client(ClientSettings settings, const Support::CurlLibrary& curl, const Support::Clock& clock,
               Support::Sleeper& sleeper, std::ostream& out)
    : settings_(std::move(settings)), curl_(curl), clock_(clock), sleeper_(sleeper), out_(out) {
  disabled_ = settings_.DISABLED;
  // Without an address or an account no request could succeed, so the client switches itself off;
  // every request then returns its empty result before anything is sent.
  if (!disabled_ && (settings_.baseURL.empty() || settings_.USERNAME.empty() || settings_.PASSWORD.empty())) {
    Logger::WarningLogger.Print("cloud: no base URL or no account is set; the root-cause cloud is off");
    disabled_ = true;
  }
  profileKey_ = settings_.APIkey;
}

void Client::SetProfileKey(const std::string& key) {
  std::lock_guard lock(mutex_);
  profileKey_ = key;
}

// Returns a copy taken under the lock, as a log-in on another thread may replace the token at any
// moment.
std::string Client::token() const {
  std::lock_guard lock(mutex_);
  return token_;
}

std::string Client::profileKey() const {
  std::lock_guard lock(mutex_);
  return profileKey_;
}

// Blanks the password, the token and the profile key in a text meant for the log. Both shared
// values are copied first, so the lock is not held during the replacing. A token that is still
// empty is skipped by replaceAll.
std::string Client::masked(std::string text) const {
  std::string token, key;
  {
    std::lock_guard lock(mutex_);
    token = token_;
    key = profileKey_;
  }
  for (const std::string& secret : {settings_.PASSWORD, token, key}) client::replaceAll(text, secret, "***");
  // The list URL carries the key in its escaped form, which the plain search misses when escaping
  // changes it.
  if (auto escaped = escapeQuery(curl_, key); escaped && !key.empty()) client::replaceAll(text, escaped.value(), "***");
  return Logger::outside_text(text);
}

// A callTimeout of zero or less means no overall bound; left() then reports a full day for it.
Client::Deadline Client::deadline() const {
  if (settings_.http.callTimeout.count() <= 0) return Deadline::max();
  return clock_.steady_now() + settings_.http.callTimeout;
}

// The time left until the deadline, from 0 to one day, never negative. The cast cuts fractions, so
// less than one millisecond counts as 0, which callers take as the bound being reached.
std::chrono::milliseconds Client::left(Deadline end) const {
  constexpr std::chrono::milliseconds kDay = std::chrono::hours(24);
  const auto now = clock_.steady_now();
  if (end <= now) return std::chrono::milliseconds(0);
  if (end - now >= kDay) return kDay;
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
}

std::string Client::boundText() const {
  return "the overall bound of " + std::to_string(settings_.http.callTimeout.count()) + " s";
}

// Sends what `make` builds for the current token. It takes a builder and not a finished request
// because, after a 401, the second request must carry the new token. There is one repeat at most:
// a second 401 goes back to the caller, and so does the first when the log-in yields no token. The
// log-in and its closing wait use up time of the same deadline.
template <class Make>
Support::Result<HttpReply> Client::call(const Make& make, std::stop_token stop, Deadline end) {
  auto send = [&](HttpRequest request) -> Support::Result<HttpReply> {
    const auto rest = left(end);
    if (rest.count() <= 0) return Support::Error::failure(boundText() + " was reached; nothing more was sent");
    // A limit of zero or less counts as not set. The smaller limit wins: a request with 30 s of
    // its own and 12 s left until the deadline is sent with 12 s.
    if (request.timeLimit.count() <= 0 || rest < request.timeLimit) request.timeLimit = rest;
    return perform(curl_, settings_.http, request, stop);
  };
  auto reply = send(make(token()));
  if (reply && reply.value().status == 401) {
    Logger::WarningLogger.Print("cloud: the service refused the access token; logging in again");
    if (!login(stop, end).empty()) reply = send(make(token()));
  }
  return reply;
}

std::string Client::GetAccessToken(std::stop_token stop) {
  if (disabled_) return {};
  SetProfileKey(settings_.APIkey);
  return login(stop, deadline());
}

// Calls perform() directly, since call() would answer a 401 with another log-in. Returns the new
// token, or an empty text on any failure.
std::string Client::login(std::stop_token stop, Deadline end) {
  const std::string url = settings_.baseURL + kTokenPath;
  HttpRequest request;
  request.post = true;
  request.url = url;
  request.headers = {{"Username", settings_.USERNAME}, {"Password", settings_.PASSWORD}};
  request.timeLimit = left(end);
  // With no time left the failure is made up here, so that it takes the same way as a transport
  // error: logged, and the token cleared.
  auto reply = request.timeLimit.count() > 0
                   ? perform(curl_, settings_.http, request, stop)
                   : Support::Result<HttpReply>(Support::Error::failure(boundText() + " was reached; nothing was sent"));
  std::string fresh;
  if (!reply) {
    Logger::ErrorLogger.Print("GetAccessToken: no reply from " + url + ": " + masked(reply.error().text));
  } else {
    printAPIStatus(out_, clock_, url, kBlank, reply.value().status, kBlank);
    if (!client::success(reply.value().status)) {
      Logger::ErrorLogger.Print("GetAccessToken: the service answered " +
                                Logger::outside_text(reply.value().statusText) + "; no access token");
    } else {
      auto doc = Support::read_json(reply.value().body);
      // The pointer is null for a reply that is not JSON, is no object or lacks the key; the first
      // case is therefore tested before it below, to get its own message.
      const nlohmann::json* token = doc && doc.value().is_object() && doc.value().contains("accessToken")
                                        ? &fileIO::packetValue(doc.value(), "accessToken")
                                        : nullptr;
      if (!doc) {
        Logger::ErrorLogger.Print("GetAccessToken: the reply is not JSON: " + doc.error().text);
      } else if (!token || !token->is_string()) {
        // The token becomes a header value of later requests, where a line break would end the
        // header early.
        Logger::ErrorLogger.Print("GetAccessToken: the reply holds no \"accessToken\" text");
      } else if (hasControl(token->get_ref<const std::string&>())) {
        Logger::ErrorLogger.Print("GetAccessToken: the access token holds a control character; refused");
      } else {
        fresh = token->get<std::string>();
      }
    }
  }
  {
    // Stored after a failure too, so a refused or outdated token is not kept. The lock covers only
    // this assignment and not the request, so other threads are not held up by the network.
    std::lock_guard lock(mutex_);
    token_ = fresh;
  }
  // Waits after success and failure alike; a stop cuts the wait short, and the token is returned
  // all the same.
  sleeper_.sleep_for(kTokenWait, stop);
  return fresh;
}

CloudListing Client::GetAllRC(const std::string& groupID, std::stop_token stop) {
  return listing(groupID, stop, deadline());
}

// Takes the deadline from the caller, because a re-send fetches its list within the time of the
// post it belongs to.
CloudListing Client::listing(const std::string& groupID, std::stop_token stop, Deadline end) {
  if (disabled_) return {};
  auto group = cloudGroup(groupID);
  if (!group) {
    Logger::ErrorLogger.Print("GetAllRC: " + group.error().text + "; no list");
    return {};
  }
  auto key = escapeQuery(curl_, profileKey());
  if (!key) {
    Logger::ErrorLogger.Print("GetAllRC: " + masked(key.error().text));
    return {};
  }
  const std::string url = settings_.baseURL + kListPath + "?id=" + key.value() + "&group=" + groupID;
  // The same URL with the profile key hidden; log and status lines must use this one, never `url`.
  const std::string shown = settings_.baseURL + kListPath + "?id=***&group=" + groupID;
  // Only a null reply goes round again; every other outcome returns. `retries` counts the null
  // replies already followed by a new request, so at most kMaxNullRetries + 1 rounds are made.
  for (int retries = 0;; ++retries) {
    auto reply = call([&](const std::string& token) {
      HttpRequest r;
      r.url = url;
      r.headers = {{"accessToken", token}, {"accept", "*/*"}};
      return r;
    }, stop, end);
    if (!reply) {
      Logger::ErrorLogger.Print("GetAllRC: no reply from " + shown + ": " + masked(reply.error().text));
      return {};
    }
    if (!client::success(reply.value().status)) {
      printAPIStatus(out_, clock_, shown, kBlank, reply.value().status, "");
      Logger::ErrorLogger.Print("GetAllRC: group " + groupID + ": the service answered " +
                                Logger::outside_text(reply.value().statusText) + "; no list");
      return {};
    }
    ListReply list = readListReply(reply.value().body, group.value());
    if (list.kind == ListReply::Kind::Null) {
      // A wait that would reach the bound leaves no time to ask again.
      const bool roomLeft = left(end) > kNullRetryWait;
      if (retries < kMaxNullRetries && roomLeft) {
        if (!sleeper_.sleep_for(kNullRetryWait, stop)) {
          Logger::ErrorLogger.Print("GetAllRC: group " + groupID + ": " + kStoppedText + "; no list");
          return {};
        }
        // No status line is printed for a null reply that is asked again, only for the outcome
        // that ends the loop.
        continue;
      }
      printAPIStatus(out_, clock_, shown, kBlank, reply.value().status, "");
      Logger::ErrorLogger.Print("GetAllRC: group " + groupID + ": still null after " + std::to_string(retries) +
                                " more requests" + (roomLeft ? "" : ", at " + boundText()) + "; no list");
      return {};
    }
    // Notes are logged before the kind is tested, so they appear for a usable list as well.
    for (const auto& note : list.notes)
      Logger::ErrorLogger.Print("GetAllRC: group " + groupID + ": " + Logger::outside_text(note));
    if (list.kind == ListReply::Kind::NoList) {
      printAPIStatus(out_, clock_, shown, kBlank, reply.value().status, "");
      Logger::ErrorLogger.Print("GetAllRC: group " + groupID + ": " + Logger::outside_text(list.why) + "; no list");
      return {};
    }
    printAPIStatus(out_, clock_, shown, kBlank, reply.value().status, client::joined(list.cloudIDs));
    return {std::move(list.packets), std::move(list.hashID), true, std::move(list.ptid)};
  }
}

// Builds the request for posts, re-sends and deletes. The token is a parameter so that call()
// decides which one is used; the profile key is read afresh at each build.
HttpRequest Client::postRequest(const std::string& path, std::string body, const std::string& hashID,
                                const std::string& token) const {
  HttpRequest r;
  r.post = true;
  r.url = settings_.baseURL + path;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "application/json"},
               {"accessToken", token},
               {"guid", hashID},
               {"profileKey", profileKey()}};
  return r;
}

// Sends the packets and, on success, returns the IDs that the sent body held. Only a 400 leads to
// the merge and the re-sends; any other failing status ends the post at once.
PostOutcome Client::PostRC(const fileIO::PacketList& packets, const std::string& hashID, const std::string& groupID,
                           std::stop_token stop) {
  if (disabled_) return {};
  auto group = cloudGroup(groupID);
  if (!group) {
    Logger::ErrorLogger.Print("PostRC: " + group.error().text + "; nothing sent");
    return {};
  }
  auto body = wireBody(packets, group.value());
  if (!body) {
    Logger::ErrorLogger.Print("PostRC: group " + groupID + ": nothing sent: " + body.error().text);
    return {};
  }
  Logger::InfoLogger.Print("PostRC: packet: " + Logger::outside_text(body.value().text) + "\n");
  const std::string url = settings_.baseURL + kAddUpdatePath;
  // The time starts once the body is ready and covers the first send together with all re-sends,
  // their lists and the waits between them.
  const Deadline end = deadline();
  // The body is copied for each request and not moved, as the builder runs a second time after a
  // 401.
  auto reply = call(
      [&](const std::string& token) { return postRequest(kAddUpdatePath, body.value().text, hashID, token); }, stop,
      end);
  if (!reply) {
    Logger::ErrorLogger.Print("PostRC: no reply from " + url + ": " + masked(reply.error().text));
    return {};
  }
  printAPIStatus(out_, clock_, url, client::joined(body.value().cloudIDs), reply.value().status,
                 Logger::outside_text(reply.value().statusText));
  if (client::success(reply.value().status)) return {true, body.value().ids};
  if (reply.value().status != 400) {
    Logger::ErrorLogger.Print("PostRC: group " + groupID + ": the service answered " +
                              Logger::outside_text(reply.value().statusText) + "; the types were not taken");
    return {};
  }
  // Each round starts from the caller's packets and a list fetched anew, not from the previous
  // round's merge, so a change in the cloud between two rounds is taken into account.
  for (int attempt = 0; attempt < kMaxReSends; ++attempt) {
    Logger::Info("Did not successfully send, calling reSendAndCombine");
    PostOutcome again = reSendAndCombine(packets, url, group.value(), groupID, stop, end);
    if (again.ok) return again;
    if (left(end) <= kReSendWait) {
      // After the last attempt the bound did not prevent anything, so the general failure message
      // is used. With a limit of 3, that is attempt 2.
      if (attempt + 1 == kMaxReSends) break;  // no re-send would follow the wait
      Logger::ErrorLogger.Print("PostRC: group " + groupID + ": " + boundText() + " ended the re-sends after " +
                                std::to_string(attempt + 1) + "; the types were not taken");
      return {};
    }
    if (!sleeper_.sleep_for(kReSendWait, stop)) {
      Logger::ErrorLogger.Print("PostRC: group " + groupID + ": " + kStoppedText + "; the types were not taken");
      return {};
    }
  }
  out_ << "Failed to Post" << std::endl;
  return {};
}

// Merges the rejected packets with the cloud's present list and posts the result once. An empty
// outcome lets PostRC decide whether to try again; `rejected` itself stays unchanged for the next
// round.
PostOutcome Client::reSendAndCombine(const fileIO::PacketList& rejected, const std::string& url, int64_t group,
                                     const std::string& groupID, std::stop_token stop, Deadline end) {
  CloudListing fresh = listing(groupID, stop, end);
  if (!fresh.ok) {
    Logger::ErrorLogger.Print("reSendAndCombine: group " + groupID + ": no fresh list; nothing re-sent");
    return {};
  }
  // As candidates of the match, whatever they were marked.
  fileIO::PacketList candidates = rejected;
  // Marks only the copies; a packet that finds no cloud type is sent below as it was, with its own
  // mark.
  for (auto& p : candidates) p["CloudVerified"] = "0";
  std::vector<int64_t> ids;
  fileIO::CombineResult merged = fileIO::UpdateAndCombinePackets(fresh.packets, std::move(candidates), ids);
  // The merge's local list starts with one entry per candidate, in order.
  fileIO::PacketList toSend;
  // Picks what to send for each rejected packet. Its ID after the merge tells where it went: if
  // that is a cloud candidate, the merged cloud type goes out in its place, otherwise the packet
  // itself. With two packets, the first merged into cloud type 7 and the second unmatched, type 7
  // and the second packet are sent.
  for (std::size_t k = 0; k < rejected.size(); ++k) {
    const int64_t id = k < merged.local.size() ? fileIO::InterToInt(fileIO::packetValue(merged.local[k], "ID")) : 0;
    const bool intoCloudType = std::find(merged.cloudCandidateIDs.begin(), merged.cloudCandidateIDs.end(), id) !=
                               merged.cloudCandidateIDs.end();
    auto cloudType = std::find_if(merged.cloud.begin(), merged.cloud.end(), [&](const fileIO::Packet& p) {
      return fileIO::InterToInt(fileIO::packetValue(p, "ID")) == id;
    });
    toSend.push_back(intoCloudType && cloudType != merged.cloud.end() ? *cloudType : rejected[k]);
  }
  auto body = wireBody(toSend, group);
  if (!body) {
    Logger::ErrorLogger.Print("reSendAndCombine: group " + groupID + ": nothing sent: " + body.error().text);
    return {};
  }
  Logger::Info("reSendAndCombine: Post packet: " + Logger::outside_text(body.value().text));
  auto reply = call([&](const std::string& token) {
    // The guid must be the fresh list's hash, not the one PostRC was given, since the merge was
    // made against that list.
    HttpRequest r = postRequest(kAddUpdatePath, body.value().text, fresh.hashID, token);
    // An upper limit for this request alone; call() lowers it further when less time is left until
    // the deadline.
    r.timeLimit = kReSendTimeLimit;
    return r;
  }, stop, end);
  if (!reply) {
    Logger::ErrorLogger.Print("reSendAndCombine: no reply from " + url + ": " + masked(reply.error().text));
    return {};
  }
  printAPIStatus(out_, clock_, url, client::joined(body.value().cloudIDs), reply.value().status, kBlank);
  if (!client::success(reply.value().status)) return {};
  // These are the IDs of the merged body, which can differ from those of the packets PostRC was
  // given.
  return {true, body.value().ids};
}

// Posts the request packet as it stands, without the conversion that wireBody does for types. True
// only for a 2xx answer; a client that is switched off returns false, just like a failed request.
// Apart from the repeat after a 401 there is no second try.
bool Client::DeleteRC(const fileIO::Packet& request, const std::string& hashID, std::stop_token stop) {
  if (disabled_) return false;
  auto body = Support::write_json(request);
  if (!body) {
    Logger::ErrorLogger.Print("DeleteRC: nothing sent: " + body.error().text);
    return false;
  }
  const std::string url = settings_.baseURL + kDeletePath;
  auto reply =
      call([&](const std::string& token) { return postRequest(kDeletePath, body.value(), hashID, token); }, stop,
           deadline());
  if (!reply) {
    Logger::ErrorLogger.Print("DeleteRC: no reply from " + url + ": " + masked(reply.error().text));
    return false;
  }
  printAPIStatus(out_, clock_, url, "", reply.value().status, kBlank);
  if (!client::success(reply.value().status)) {
    Logger::ErrorLogger.Print("DeleteRC: the service answered " + Logger::outside_text(reply.value().statusText));
    return false;
  }
  return true;
}

}  // namespace Analyra::federated
