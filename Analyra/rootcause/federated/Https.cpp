/*
 * Runs a single HTTPS exchange on a libcurl handle of its own and hands back status, status text
 * and body. perform refuses bad headers first, then sets the handle up, runs the transfer, and
 * turns a libcurl error into an error text. The callbacks write into locals of perform (the sink,
 * the status line, the stop token), so nothing is shared between calls except the library table
 * the caller passes in. A reply with an error status such as 404 is still a value here, so the
 * caller has to look at the status itself.
 */
#include "rootcause/federated/Https.h"

#include <memory>

namespace Analyra::federated {

namespace https {
namespace {

// Where write_body collects the reply. The body pointer is borrowed from perform's HttpReply, and
// overflow lets perform tell an oversized reply from other write errors after the transfer has
// ended.
struct Sink {
  std::string* body;
  bool overflow = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * n;
  // A body of exactly 16777216 bytes still fits. The chunk that would pass the limit is dropped
  // whole, so the buffer never grows beyond kMaxReplyBytes.
  if (sink->body->size() + bytes > kMaxReplyBytes) {
    sink->overflow = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body->append(data, bytes);
  return bytes;
}

// The status line of each header block ("HTTP/1.1 200 OK"); the last one is
// the reply's (an interim 100 Continue comes first).
std::size_t write_header(char* data, std::size_t size, std::size_t n, void* user) {
  // The data has no terminating zero, hence the view with an explicit length. "HTTP/1.1 200 OK"
  // with its line end becomes "200 OK"; other header lines are passed over but still counted as
  // consumed, since any other return value would end the transfer.
  const std::size_t bytes = size * n;
  std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const auto blank = line.find(' ');
    *static_cast<std::string*>(user) = blank == std::string_view::npos ? std::string() : std::string(line.substr(blank + 1));
  }
  return bytes;
}

// Non-zero ends the transfer (CURLE_ABORTED_BY_CALLBACK).
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

// HTTP/2 status lines carry no reason phrase.
const char* reason(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

}  // namespace
}  // namespace https

bool hasControl(std::string_view text) {
  for (char ch : text) {
    // Without the cast, a platform with signed char would see the bytes of UTF-8 text as negative,
    // thus below 0x20, and refuse them as control characters.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

Support::Result<HttpReply> perform(const Support::CurlLibrary& curl, const HttpSettings& settings,
                                   const HttpRequest& request, std::stop_token stop) {
  // Gives the same text as a stop during the transfer, so a caller can compare with kStoppedText
  // in both cases.
  if (stop.stop_requested()) return Support::Error::failure(kStoppedText);
  for (const auto& [name, value] : request.headers) {
    // The value is never put in the error text, and the name is left out too when it is the part
    // that holds the control character.
    if (hasControl(name) || hasControl(value))
      return Support::Error::failure("the header " + std::string(hasControl(name) ? "" : name) +
                                     " holds a control character; nothing was sent");
  }
  auto loaded = curl.api();
  if (!loaded) return loaded.error();
  const Support::CurlApi& api = *loaded.value();
  std::unique_ptr<CURL, void (*)(CURL*)> handle(api.easy_init(), api.easy_cleanup);
  if (!handle) return Support::Error::failure("cannot create a transfer");
  CURL* c = handle.get();

  HttpReply reply;
  https::Sink sink{&reply.body};
  std::string statusLine;
  char errbuf[CURL_ERROR_SIZE] = {};

  api.easy_setopt(c, CURLOPT_URL, request.url.c_str());
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  api.easy_setopt(c, CURLOPT_VERBOSE, 0L);
  // Several tasks may be in a transfer at once, and signals belong to the whole process; this
  // keeps libcurl from using them for its time-outs.
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The peer and its host name are always checked; the CA file is how a
  // test brings its own authority, never a way around the check.
  api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.caFile.empty()) api.easy_setopt(c, CURLOPT_CAINFO, settings.caFile.c_str());
  // A redirect would carry the Password or token headers elsewhere.
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.connectTimeout.count()));
  api.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, settings.lowSpeedLimit);
  api.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.lowSpeedTime.count()));
  // The time-outs above bound a call only while it stalls; a server that
  // sends a byte now and then would hold it for ever without this.
  std::chrono::milliseconds limit = settings.callTimeout;
  // The shorter limit wins, and zero on either side means that side sets none. With callTimeout
  // 120 s and timeLimit 15 s the transfer gets 15000 ms; with timeLimit 0 it gets 120000 ms; with
  // callTimeout 0 and timeLimit 15 s it gets 15000 ms again.
  if (request.timeLimit.count() > 0 && (limit.count() <= 0 || request.timeLimit < limit)) limit = request.timeLimit;
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  // libcurl calls the progress function only while NOPROGRESS is off; left at its default, a stop
  // request would go unnoticed until the transfer ended.
  api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, https::on_progress);
  api.easy_setopt(c, CURLOPT_XFERINFODATA, &stop);
  api.easy_setopt(c, CURLOPT_MAXCONNECTS, kMaxConnections);
  api.easy_setopt(c, CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, https::write_body);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, https::write_header);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &statusLine);

  curl_slist* list = nullptr;
  bool contentType = false;
  std::vector<std::string> lines;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is how libcurl sends a header with an empty value.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    if (name == "Content-Type") contentType = true;
  }
  if (request.post) {
    api.easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer and does not copy the body, so request must stay unchanged until
    // easy_perform returns. The explicit size on the next line lets a body contain zero bytes.
    api.easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // No form type of libcurl's own, and no wait for a 100 Continue.
    if (!contentType) lines.emplace_back("Content-Type:");
    lines.emplace_back("Expect:");
  } else {
    api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  // slist_append copies each string, so lines need not outlive this loop, but the list itself has
  // to live until the transfer is over; headers owns it from here.
  for (const auto& l : lines) list = api.slist_append(list, l.c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(list, api.slist_free_all);
  api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = api.easy_perform(c);
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) return Support::Error::failure(kStoppedText);
    // Checked before the general case because libcurl reports an oversized reply merely as a
    // failed write, which would hide the reason.
    if (sink.overflow) return Support::Error::failure("reply longer than " + std::to_string(kMaxReplyBytes) + " bytes");
    // The error buffer was zeroed above and libcurl may leave it empty, in which case the general
    // text for the code is used.
    return Support::Error::failure(errbuf[0] ? std::string(errbuf) : std::string(api.easy_strerror(rc)));
  }
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  const std::string code = std::to_string(reply.status);
  if (statusLine.starts_with(code + " ")) {
    reply.statusText = statusLine;
  } else {
    reply.statusText = code;
    if (*https::reason(reply.status)) reply.statusText += std::string(" ") + https::reason(reply.status);
  }
  return reply;
}

Support::Result<std::string> escapeQuery(const Support::CurlLibrary& curl, std::string_view text) {
  auto loaded = curl.api();
  if (!loaded) return loaded.error();
  const Support::CurlApi& api = *loaded.value();
  std::unique_ptr<CURL, void (*)(CURL*)> handle(api.easy_init(), api.easy_cleanup);
  if (!handle) return Support::Error::failure("cannot create a transfer");
  // easy_escape takes its length as an int, so a longer text must be refused before the cast
  // below.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return Support::Error::failure("text too long to escape");
  char* escaped = api.easy_escape(handle.get(), text.data(), static_cast<int>(text.size()));
  if (!escaped) return Support::Error::failure("cannot escape a query value");
  std::string out(escaped);
  // The escaped text was allocated by libcurl and has to go back through libcurl's own free, after
  // the copy into out.
  api.free(escaped);
  return out;
}

}  // namespace Analyra::federated
