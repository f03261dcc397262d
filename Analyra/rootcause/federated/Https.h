#pragma once
// One HTTPS request of the cloud client on libcurl: an easy handle for the
// call, the server's certificate and host name always verified, no
// redirect followed, connect and low-speed time-outs, an overall limit on
// the whole call, a bounded reply, and an end on a stop request.

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Support_Core/CurlLibrary.h"
#include "Support_Core/Result.h"

namespace Analyra::federated {

// A reply body longer than this fails the call.
inline constexpr std::size_t kMaxReplyBytes = 16u * 1024u * 1024u;
// Connections a call's handle keeps, and how long an idle one lives.
inline constexpr long kMaxConnections = 10;
inline constexpr long kMaxIdleSeconds = 10;

struct HttpSettings {
  std::string caFile;  // empty: the system's trusted roots
  std::chrono::seconds connectTimeout{30};
  long lowSpeedLimit = 1;  // bytes per second ...
  std::chrono::seconds lowSpeedTime{60};  // ... below which for this long the call fails
  std::chrono::seconds callTimeout{120};  // a whole call, its reply included, fails after this (0: no limit)
};

struct HttpRequest {
  bool post = false;  // else GET
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                          // POST only
  std::chrono::milliseconds timeLimit{0};    // 0: callTimeout alone; else the shorter of the two
};

struct HttpReply {
  long status = 0;
  std::string statusText;  // "200 OK"
  std::string body;
};

// Sends `request` and reads the whole reply. A header name or value holding
// a control character is refused before anything is sent, so no outside
// text can add headers. A stop request ends the call under way: libcurl's
// progress callback, which it calls at least about once a second also
// while nothing arrives, looks at `stop`. Errors: the library cannot be
// had, no reply (connection, TLS, a time-out or the call's overall limit),
// a reply longer than kMaxReplyBytes, a stop request (kStoppedText). Error
// texts never hold header values.
Support::Result<HttpReply> perform(const Support::CurlLibrary& curl, const HttpSettings& settings,
                                   const HttpRequest& request, std::stop_token stop = {});

// The error text of a call a stop request ended.
inline constexpr const char* kStoppedText = "the call was stopped";

// `text` percent-encoded for a URL query (curl_easy_escape).
Support::Result<std::string> escapeQuery(const Support::CurlLibrary& curl, std::string_view text);

// True when `text` holds a byte below 0x20 or DEL.
bool hasControl(std::string_view text);

}  // namespace Analyra::federated
