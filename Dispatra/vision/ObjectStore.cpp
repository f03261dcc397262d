/*
 * Talks to an S3-compatible store through libcurl, which signs the requests, and reads the XML and
 * header answers into plain values. The public operations are thin wrappers: each calls its
 * unmasked counterpart, which builds a request and sends it through perform_unmasked, and then
 * passes the result through hide, which replaces known secrets in the error text. Settings are
 * checked before a store is built from the environment. A listing follows continuation tokens page
 * by page, within limits on pages, objects and answer size. Answers with an HTTP error status are
 * not transfer errors, so the operations check the status themselves.
 */
#include "ObjectStore.h"

#include <openssl/evp.h>
#include <tinyxml2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "Support_Core/CurlLibrary.h"
#include "Logging_Core/OutsideText.h"
#include "Support_Core/NumberText.h"

namespace Dispatra {

namespace object_store {
namespace {

// Error texts of the store are outside text; keep them short too.
constexpr std::size_t kMaxErrorDetail = 300;

std::string detail(std::string_view text) {
  return Logger::outside_text(text.substr(0, std::min(text.size(), kMaxErrorDetail)));
}

// An unset variable and an empty one look the same to the caller; the settings check treats both
// as not set.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The cast matters where char is signed: bytes from 0x80 up would be negative and count as control
// characters.
bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

struct Sink {
  std::string* text;
  // Lets perform_unmasked tell an answer that is too large from other write errors, which libcurl
  // reports with the same code.
  bool overflow = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // Checked before appending, so the body stays within the limit even when the last block would
  // cross it.
  if (sink->text->size() + n > kMaxS3AnswerBytes) {
    sink->overflow = true;
    return 0;  // makes libcurl end the transfer with an error
  }
  sink->text->append(data, n);
  return n;
}

// Names are stored in lower case because HTTP header names are case-insensitive and the lookups
// use lower case. The full length is returned also for skipped lines, since libcurl ends the
// transfer on a smaller number. A repeated header overwrites the earlier one.
size_t write_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  // The status line and the blank line that ends the block have no colon and are skipped below.
  const auto colon = line.find(':');
  // A header block is small; an answer with hundreds of headers is not one.
  if (colon == std::string_view::npos || headers->size() >= 200) return n;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // libcurl passes the line with its CR LF, which would otherwise become part of the value and
  // break the date and size parsers.
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  (*headers)[name] = std::string(value.substr(0, std::min<size_t>(value.size(), 4096)));
  return n;
}

// A return of 0 at the end of the file tells libcurl that the upload body is complete.
size_t read_file(char* buffer, size_t size, size_t count, void* user) {
  return std::fread(buffer, size, count, static_cast<FILE*>(user));
}

// A missing element and an empty one both give an empty string, so the callers need no null
// checks.
std::string child_text(const tinyxml2::XMLElement* e, const char* name) {
  const auto* c = e->FirstChildElement(name);
  return c && c->GetText() ? std::string(c->GetText()) : std::string();
}

// Exact, case-sensitive match as in HTTP dates. 0 means no such month, which the date parser
// refuses.
int month_number(std::string_view m) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (m == kMonths[i]) return i + 1;
  return 0;
}

// A field of decimal digits only (no sign, no blank), through the strict
// parser.
std::optional<int> digits(std::string_view text) {
  // The test for digits comes first because a signed parser would also take "-1", which must not
  // pass as a date field.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  auto v = Support::parse_i64(text);
  // The upper bound keeps the narrowing to int lossless.
  if (!v || v.value() > 99999) return std::nullopt;
  return static_cast<int>(v.value());
}

// A size the store reports: a non-negative decimal integer, else 0 (the
// size is only shown, never acted on).
std::int64_t size_text(const std::string& text) {
  auto v = Support::parse_i64(text);
  return v && v.value() >= 0 ? v.value() : 0;
}

std::optional<std::chrono::system_clock::time_point> make_time(int y, int mo, int d, int h,
                                                               int mi, int s) {
  using namespace std::chrono;
  const year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  // ok() refuses dates such as 30 February. Second 60 is let through for leap seconds and rolls
  // over: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60) return std::nullopt;
  // The clock counts nanoseconds in 64 bits (about 1678 to 2261): a date
  // beyond would overflow the conversion.
  const sys_days date(ymd);
  // The first and last day the clock reaches are refused as well, because just a part of them
  // fits. That leaves room to add the time of day without overflow.
  if (date <= floor<days>(system_clock::time_point::min()) || date >= floor<days>(system_clock::time_point::max()))
    return std::nullopt;
  return system_clock::time_point(date) + hours(h) + minutes(mi) + seconds(s);
}

}  // namespace
}  // namespace object_store

// Gives for example "HTTP 403 AccessDenied: Access Denied". When the body is empty, is not XML or
// has no Error element, the status alone remains, so there is a usable text for any answer.
std::string answer_error(const S3Answer& a, const std::function<std::string(std::string)>& mask) {
  // Masked before the cut: a secret the server echoes across the cut would
  // otherwise show its first part.
  auto shown = [&](const char* t) { return object_store::detail(mask ? mask(t) : std::string(t)); };
  std::string text = "HTTP " + std::to_string(a.status);
  tinyxml2::XMLDocument doc;
  // The parse takes the length explicitly, and a failure is not an error here: proxies may answer
  // with HTML or plain text.
  if (!a.body.empty() && doc.Parse(a.body.data(), a.body.size()) == tinyxml2::XML_SUCCESS) {
    if (const auto* err = doc.FirstChildElement("Error")) {
      const auto* code = err->FirstChildElement("Code");
      const auto* msg = err->FirstChildElement("Message");
      if (code && code->GetText()) text += " " + shown(code->GetText());
      if (msg && msg->GetText()) text += ": " + shown(msg->GetText());
    }
  }
  return text;
}

// Reads one page of a listing. A wrong root element is an error rather than an empty page, so an
// unexpected answer is not mistaken for an empty store.
Support::Result<ListPage> read_list_page(std::string_view body) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS)
    return Support::Error::failure("listing answer is not XML");
  const auto* root = doc.FirstChildElement("ListBucketResult");
  if (!root) return Support::Error::failure("listing answer has no ListBucketResult");
  ListPage page;
  for (const auto* e = root->FirstChildElement("Contents"); e; e = e->NextSiblingElement("Contents")) {
    S3Object o;
    o.Key = object_store::child_text(e, "Key");
    o.ETag = object_store::child_text(e, "ETag");
    o.Size = object_store::size_text(object_store::child_text(e, "Size"));
    o.StorageClass = object_store::child_text(e, "StorageClass");
    // An unreadable time leaves the default in place instead of dropping the object, which then
    // still counts in its queue.
    if (auto t = parse_iso8601(object_store::child_text(e, "LastModified"))) o.LastModified = *t;
    // An entry without a key could be neither shown nor deleted, so it is left out.
    if (!o.Key.empty()) page.objects.push_back(std::move(o));
  }
  // Anything but the exact text "true" means that this is the last page.
  page.truncated = object_store::child_text(root, "IsTruncated") == "true";
  page.next_token = object_store::child_text(root, "NextContinuationToken");
  return page;
}

// Reports the first problem found, in the order endpoint, region, key id, secret. The messages
// name the variable and do not repeat its value, so a secret does not reach the log from here.
Support::Status check_s3_settings(const S3Settings& s) {
  if (s.endpoint.empty()) return Support::Error::failure("QUORVEX_S3_ENDPOINT is not set");
  if ((s.endpoint.rfind("http://", 0) != 0 && s.endpoint.rfind("https://", 0) != 0) ||
      object_store::has_control(s.endpoint))
    return Support::Error::failure("QUORVEX_S3_ENDPOINT is not an http:// or https:// URL");
  // The region is joined with colons into the signing option in perform_unmasked, so a colon
  // inside it would shift the fields there.
  if (s.region.empty() || object_store::has_control(s.region) || s.region.find(':') != std::string::npos)
    return Support::Error::failure("QUORVEX_S3_REGION is not a region name");
  if (s.access_key_id.empty()) return Support::Error::failure("QUORVEX_S3_ACCESS_KEY_ID is not set");
  if (s.secret_access_key.empty())
    return Support::Error::failure("QUORVEX_S3_SECRET_ACCESS_KEY is not set");
  return {};
}

Support::Result<S3Settings> s3_settings_from_env() {
  S3Settings s;
  s.endpoint = object_store::env("QUORVEX_S3_ENDPOINT");
  const std::string region = object_store::env("QUORVEX_S3_REGION");
  // An unset or empty region keeps the default of S3Settings instead of overwriting it.
  if (!region.empty()) s.region = region;
  s.access_key_id = object_store::env("QUORVEX_S3_ACCESS_KEY_ID");
  s.secret_access_key = object_store::env("QUORVEX_S3_SECRET_ACCESS_KEY");
  if (auto ok = check_s3_settings(s); !ok) return ok.error();
  return s;
}

// Works byte by byte, so a UTF-8 character becomes several escapes. With keep_slash "a b/c" gives
// "a%20b/c", without it "a%20b%2Fc". The unsigned cast is needed for isalnum and for the shift,
// which a negative char would break.
std::string s3_uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// Takes the parameters by value because they are encoded in place. Signature Version 4 orders them
// by their encoded names, so the sort has to follow the encoding. For a listing this gives
// continuation-token, list-type, max-keys, prefix.
std::string canonical_query(std::vector<std::pair<std::string, std::string>> params) {
  for (auto& [name, value] : params) {
    name = s3_uri_encode(name, false);
    value = s3_uri_encode(value, false);
  }
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += name + "=" + value;
  }
  return out;
}

// The minimum length makes the fixed positions below valid to read; it is the length of the form
// without a fraction. A time with an offset such as +01:00 is refused, since just "Z" may end the
// text.
std::optional<std::chrono::system_clock::time_point> parse_iso8601(std::string_view text) {
  // 2024-01-02T03:04:05[.fff]Z
  if (text.size() < 20 || text.size() > 64 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':')
    return std::nullopt;
  const auto y = object_store::digits(text.substr(0, 4)), mo = object_store::digits(text.substr(5, 2)),
             d = object_store::digits(text.substr(8, 2)), h = object_store::digits(text.substr(11, 2)),
             mi = object_store::digits(text.substr(14, 2)), s = object_store::digits(text.substr(17, 2));
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  // What follows the seconds is either "Z" or a fraction and "Z". The fraction is skipped, so the
  // result has whole seconds.
  std::string_view rest = text.substr(19);
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  }
  if (rest != "Z") return std::nullopt;
  return object_store::make_time(*y, *mo, *d, *h, *mi, *s);
}

// The form has a fixed length of 29, so the exact size check covers the positions read below.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
  // Tue, 02 Jan 2024 03:04:05 GMT
  if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
    return std::nullopt;
  // The weekday has to be three letters but is not compared with the date.
  for (char c : text.substr(0, 3)) {
    if (!std::isalpha(static_cast<unsigned char>(c))) return std::nullopt;
  }
  const auto d = object_store::digits(text.substr(5, 2)), y = object_store::digits(text.substr(12, 4)),
             h = object_store::digits(text.substr(17, 2)), mi = object_store::digits(text.substr(20, 2)),
             s = object_store::digits(text.substr(23, 2));
  const int mo = object_store::month_number(text.substr(8, 3));
  if (!d || !y || !h || !mi || !s || mo == 0) return std::nullopt;
  return object_store::make_time(*y, mo, *d, *h, *mi, *s);
}

// Reads in blocks, so memory use does not depend on the file size. The result is 64 lower-case hex
// digits, the form the x-amz-content-sha256 header takes.
Support::Result<std::string> file_sha256(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return Support::Error::failure(std::string("cannot open ") + path + ": " + std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return Support::Error::failure("SHA-256 unavailable");
  unsigned char buf[16384];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) EVP_DigestUpdate(ctx.get(), buf, n);
  // fread returns 0 both at the end and on an error. Without this test a read that broke off would
  // give the hash of just the first part of the file.
  if (std::ferror(f.get())) return Support::Error::failure("cannot read " + path);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return hex;
}

ObjectStore::ObjectStore(S3Settings settings, std::string bucket)
    : ObjectStore(std::move(settings), std::move(bucket), CurlLibrary::process()) {}

ObjectStore::ObjectStore(S3Settings settings, std::string bucket, const CurlLibrary& curl)
    : settings_(std::move(settings)), bucket_(std::move(bucket)), curl_(&curl) {
  while (!settings_.endpoint.empty() && settings_.endpoint.back() == '/') settings_.endpoint.pop_back();
  // The store's own secret key is registered at once, so no caller has to remember it.
  mask_in_errors(settings_.secret_access_key);
}

void ObjectStore::mask_in_errors(std::string secret) {
  // An empty text is found at every position, so masked would go on inserting stars without end.
  if (secret.empty()) return;
  // A secret can also come back inside a URL, percent-encoded with or without its slashes. Those
  // forms are added where they differ from the secret itself and are not yet in the list.
  for (std::string form : {s3_uri_encode(secret, true), s3_uri_encode(secret, false)}) {
    if (form != secret && std::find(secrets_.begin(), secrets_.end(), form) == secrets_.end())
      secrets_.push_back(std::move(form));
  }
  if (std::find(secrets_.begin(), secrets_.end(), secret) == secrets_.end())
    secrets_.push_back(std::move(secret));
  // The longest first, so that a secret inside another is not masked half.
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

// The search goes on three characters after the match, behind the stars just put in, so the
// replacement is not searched again.
std::string ObjectStore::masked(std::string text) const {
  for (const std::string& s : secrets_) {
    for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at + 3)) text.replace(at, s.size(), "***");
  }
  return text;
}

// Hands the masking down to answer_error so that it runs on the full text, before that is
// shortened.
std::string ObjectStore::error_text(const S3Answer& a) const {
  return answer_error(a, [this](std::string t) { return masked(std::move(t)); });
}

// Changes the error text and keeps its kind, so a caller can still tell a missing object from
// another failure after masking.
template <class T>
Support::Result<T> ObjectStore::hide(Support::Result<T> r) const {
  if (r) return r;
  return Support::Error{masked(r.error().text), r.error().kind};
}

Support::Status ObjectStore::hide(Support::Status s) const {
  if (s) return s;
  return Support::Error{masked(s.error().text), s.error().kind};
}

// The public entry for a single request. Code inside the class uses perform_unmasked instead and
// leaves the masking to the outer wrapper, so the text is masked once at the end.
Support::Result<S3Answer> ObjectStore::perform(const S3Request& request) const {
  return hide(perform_unmasked(request));
}
Support::Status ObjectStore::put_file(const std::string& key, const std::string& path) const {
  return hide(put_unmasked(key, path));
}
Support::Result<S3Object> ObjectStore::head(const std::string& key) const { return hide(head_unmasked(key)); }
Support::Status ObjectStore::remove(const std::string& key) const { return hide(remove_unmasked(key)); }
Support::Result<std::vector<S3Object>> ObjectStore::list(const std::string& prefix, int page_size,
                                                         std::size_t max_objects, bool* cut) const {
  // Set before the listing starts, so the caller gets a defined value on failure too.
  if (cut != nullptr) *cut = false;
  return hide(list_unmasked(prefix, page_size, max_objects, cut));
}

// Path-style address with the bucket in the path: key "k/a b.jpg" in bucket "computervision" gives
// "/computervision/k/a%20b.jpg". Slashes in the key stay, one in the bucket name would be escaped.
std::string ObjectStore::object_path(const std::string& key) const {
  return "/" + s3_uri_encode(bucket_, false) + "/" + s3_uri_encode(key, true);
}

Support::Result<S3Answer> ObjectStore::perform_unmasked(const S3Request& request) const {
  // The library is opened by the first request, not by the store's
  // creation: a store that is never used costs nothing.
  auto loaded = curl_->api();
  if (!loaded) return loaded.error();
  const Support::CurlApi& api = *loaded.value();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(api.easy_init(), api.easy_cleanup);
  if (!curl) return Support::Error::failure("cannot create a transfer");
  CURL* c = curl.get();
  // The path and query arrive already encoded and are joined unchanged; encoding them again here
  // would turn "%20" into "%2520".
  std::string url = settings_.endpoint + request.path;
  if (!request.canonical_query.empty()) url += "?" + request.canonical_query;
  // Makes libcurl sign with Signature Version 4. The fields are the two providers, the region and
  // the service, for example "aws:amz:us-east-1:s3".
  const std::string sigv4 = "aws:amz:" + settings_.region + ":s3";

  S3Answer answer;
  object_store::Sink sink{&answer.body};
  // libcurl writes its message into this buffer during the transfer, so it must exist until
  // easy_perform has returned and the text has been read.
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<FILE, int (*)(FILE*)> upload(nullptr, &std::fclose);

  api.easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using its other protocols, such as file or ftp, whatever the endpoint says.
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Without this libcurl may use signals for name lookup timeouts, which does not work well in a
  // program with several threads.
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT, long(kS3ConnectTimeout.count()));
  api.easy_setopt(c, CURLOPT_TIMEOUT, long(kS3RequestTimeout.count()));
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  api.easy_setopt(c, CURLOPT_AWS_SIGV4, sigv4.c_str());
  // Name and secret as two options: a secret may hold a ":".
  api.easy_setopt(c, CURLOPT_USERNAME, settings_.access_key_id.c_str());
  api.easy_setopt(c, CURLOPT_PASSWORD, settings_.secret_access_key.c_str());
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, object_store::write_body);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, object_store::write_header);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &answer.headers);

  if (request.method == "HEAD") {
    // A HEAD answer has a Content-Length but no body. With NOBODY libcurl does not wait for the
    // bytes that length announces.
    api.easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method == "PUT") {
    upload.reset(std::fopen(request.upload_file.c_str(), "rb"));
    if (!upload) return Support::Error::failure("cannot open " + request.upload_file + ": " + std::strerror(errno));
    // The size is found by seeking to the end, and the second seek goes back so the upload starts
    // at the first byte. Giving the size up front lets libcurl send a Content-Length instead of a
    // chunked body.
    std::fseek(upload.get(), 0, SEEK_END);
    const auto size = static_cast<curl_off_t>(ftello(upload.get()));
    std::fseek(upload.get(), 0, SEEK_SET);
    api.easy_setopt(c, CURLOPT_UPLOAD, 1L);
    api.easy_setopt(c, CURLOPT_READFUNCTION, object_store::read_file);
    api.easy_setopt(c, CURLOPT_READDATA, upload.get());
    api.easy_setopt(c, CURLOPT_INFILESIZE_LARGE, size);
  } else if (request.method != "GET") {
    // DELETE goes this way: the method name is replaced, while the transfer otherwise runs like a
    // GET.
    api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_slist* list = nullptr;
  // The hash is part of what gets signed, so it has to fit the body sent. The upload sets it from
  // the file; the requests without a body leave payload_sha256 at its S3Request default.
  const std::string sha = "x-amz-content-sha256: " + request.payload_sha256;
  list = api.slist_append(list, sha.c_str());
  for (const auto& h : request.headers) list = api.slist_append(list, h.c_str());
  // Takes ownership once the list is complete, because appending can change the head pointer.
  // libcurl does not copy the list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(list, api.slist_free_all);
  api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = api.easy_perform(c);
  // Covers failures of the transfer itself, such as a refused connection or a timeout. A 403 or
  // 404 does not come here; it is returned below as an answer with its status.
  if (rc != CURLE_OK) {
    // Tested first, because libcurl's own message would just speak of a failed write.
    if (sink.overflow) return Support::Error::failure("answer larger than " + std::to_string(kMaxS3AnswerBytes) + " bytes");
    return Support::Error::failure(errbuf[0] ? object_store::detail(errbuf) : api.easy_strerror(rc));
  }
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

// The file is read twice, first for the hash and then for the body. It must not change in between,
// or the signed hash no longer fits what is sent.
Support::Status ObjectStore::put_unmasked(const std::string& key, const std::string& path) const {
  auto sha = file_sha256(path);
  if (!sha) return sha.error();
  S3Request r;
  r.method = "PUT";
  r.path = object_path(key);
  r.payload_sha256 = sha.value();
  r.upload_file = path;
  auto a = perform_unmasked(r);
  if (!a) return a.error();
  // Integer division accepts 200 to 299. Redirects count as failures too, since libcurl does not
  // follow them unless told to.
  if (a.value().status / 100 != 2) return Support::Error::failure(error_text(a.value()));
  return {};
}

Support::Result<S3Object> ObjectStore::head_unmasked(const std::string& key) const {
  S3Request r;
  r.method = "HEAD";
  r.path = object_path(key);
  auto a = perform_unmasked(r);
  if (!a) return a.error();
  const S3Answer& ans = a.value();
  // A missing object gets its own kind of error. HEAD answers carry no body, so the text is made
  // here instead of being read from XML.
  if (ans.status == 404) return Support::Error::not_found("HTTP 404: no object " + object_store::detail(key));
  if (ans.status / 100 != 2) return Support::Error::failure(error_text(ans));
  S3Object o;
  o.Key = key;
  // An absent header gives an empty string, from which the fields below get an empty text, size 0
  // or the default time.
  auto get = [&](const char* name) {
    auto it = ans.headers.find(name);
    return it == ans.headers.end() ? std::string() : it->second;
  };
  o.ETag = get("etag");
  o.StorageClass = get("x-amz-storage-class");
  // For a HEAD request Content-Length is the size of the object, although no body is sent.
  o.Size = object_store::size_text(get("content-length"));
  if (auto t = parse_http_date(get("last-modified"))) o.LastModified = *t;
  return o;
}

// S3 answers 204 also for a key that does not exist, so removing an object that is already gone
// counts as success.
Support::Status ObjectStore::remove_unmasked(const std::string& key) const {
  S3Request r;
  r.method = "DELETE";
  r.path = object_path(key);
  auto a = perform_unmasked(r);
  if (!a) return a.error();
  if (a.value().status / 100 != 2) return Support::Error::failure(error_text(a.value()));
  return {};
}

// Collects pages until the server says there are no more. An error on a later page fails the whole
// call, so the caller does not take a partial listing for a complete one.
Support::Result<std::vector<S3Object>> ObjectStore::list_unmasked(const std::string& prefix,
                                                                  int page_size, std::size_t max_objects,
                                                                  bool* cut) const {
  std::vector<S3Object> objects;
  std::string token;
  // The page limit ends the loop even if the server keeps handing out new tokens.
  for (int page = 0; page < kMaxListPages; ++page) {
    std::vector<std::pair<std::string, std::string>> params{{"list-type", "2"}, {"prefix", prefix}};
    // With 0 or less the parameter is left out and the server chooses the page size.
    if (page_size > 0) params.emplace_back("max-keys", std::to_string(page_size));
    if (!token.empty()) params.emplace_back("continuation-token", token);
    S3Request r;
    // Appended, not "/" + ...: g++ 12 at -O3 reports a false memcpy overlap
    // for the one-expression form here.
    r.path = "/";
    r.path += s3_uri_encode(bucket_, false);
    r.canonical_query = canonical_query(std::move(params));
    auto a = perform_unmasked(r);
    if (!a) return a.error();
    if (a.value().status / 100 != 2) return Support::Error::failure(error_text(a.value()));
    auto read = read_list_page(a.value().body);
    if (!read) return read.error();
    ListPage& got = read.value();
    for (S3Object& o : got.objects) {
      // Reached when there is one more object than allowed, so a store holding exactly max_objects
      // is not reported as cut. The limit gives a shortened list and success, unlike the page
      // limit.
      if (objects.size() >= max_objects) {
        if (cut != nullptr) *cut = true;
        return objects;
      }
      objects.push_back(std::move(o));
    }
    token = std::move(got.next_token);
    // A page marked as truncated but without a token ends the listing as well: the next request
    // would carry no token and fetch the first page again.
    if (!got.truncated || token.empty()) return objects;
  }
  return Support::Error::failure("listing did not end after " + std::to_string(kMaxListPages) + " pages");
}

}  // namespace Dispatra
