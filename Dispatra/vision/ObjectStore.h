#pragma once
// A small client of an S3-compatible object store on libcurl: upload of a
// file, listing by prefix (version 2, every page), head and delete, all in
// path style (<endpoint>/<bucket>/<key>) and signed with AWS signature
// version 4 by libcurl. It knows nothing of what the objects mean.
//
// Two things libcurl leaves to the caller are done here: every request
// carries x-amz-content-sha256 (servers refuse requests without it), and
// the query is passed already in canonical form (parameters sorted by name,
// values percent-encoded), since libcurl signs the query as it finds it.
//
// Credentials go only into the signing, and libcurl's verbose output is
// never switched on. Every error text this client returns has its secrets
// masked ("***"): the secret access key and the texts given to
// mask_in_errors (the API key, which leads every object key), as they are
// and percent-encoded, wherever they stand (an object key in a "not found",
// a server that echoes the request in its error).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Support_Core/Result.h"

namespace Support {
class CurlLibrary;
}  // namespace Support

namespace Dispatra {

using Support::CurlLibrary;

inline constexpr const char* kDefaultS3Region = "us-west-2";
// Answers of the store beyond this are refused (a full listing page of
// 1000 long keys is a few hundred kilobytes).
inline constexpr std::size_t kMaxS3AnswerBytes = 8u * 1024u * 1024u;
// Every request ends after this long, connection included.
inline constexpr std::chrono::seconds kS3ConnectTimeout{10};
inline constexpr std::chrono::seconds kS3RequestTimeout{60};
// A listing follows at most this many pages (a million objects at the
// servers' usual page size), so a server that never ends a listing cannot
// hold the caller for ever.
inline constexpr int kMaxListPages = 1000;
// A listing keeps at most this many objects (a few tens of megabytes): what
// a store holds is outside input, and the program holds its listing whole.
inline constexpr std::size_t kMaxListedObjects = 100000;
// SHA-256 of an empty payload, for requests without a body.
inline constexpr const char* kEmptyPayloadSha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct S3Settings {
  std::string endpoint;  // "http://host:port" or "https://host[:port]"
  std::string region = kDefaultS3Region;
  std::string access_key_id;
  std::string secret_access_key;
};

// The settings from QUORVEX_S3_ENDPOINT, QUORVEX_S3_REGION (default
// "us-west-2"), QUORVEX_S3_ACCESS_KEY_ID and QUORVEX_S3_SECRET_ACCESS_KEY.
// An error names the first missing or unusable setting, never a value.
Support::Result<S3Settings> s3_settings_from_env();
// The same checks on settings given directly.
Support::Status check_s3_settings(const S3Settings& s);

// What the store tells of one object. `LastModified` has second resolution.
struct S3Object {
  std::string Key;
  std::string ETag;
  std::chrono::system_clock::time_point LastModified{};
  std::int64_t Size = 0;
  std::string StorageClass;
};

// One request as it goes on the wire, for the operations below and for
// tests that check the signing.
struct S3Request {
  std::string method = "GET";
  std::string path;             // already percent-encoded, starting with "/"
  std::string canonical_query;  // already canonical, without "?"
  std::vector<std::string> headers;  // "Name: value", added to the signed ones
  std::string payload_sha256 = kEmptyPayloadSha256;
  std::string upload_file;  // PUT: the body is this file
};

struct S3Answer {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Percent-encoding as the signature wants it: A-Z a-z 0-9 - _ . ~ stay,
// every other byte becomes %XX (upper-case hex); "/" too unless `keep_slash`.
std::string s3_uri_encode(std::string_view text, bool keep_slash);
// "name=value" pairs sorted by name, names and values encoded, joined by "&".
std::string canonical_query(std::vector<std::pair<std::string, std::string>> params);

// "2024-01-02T03:04:05.000Z" (fraction optional) or the HTTP date
// "Tue, 02 Jan 2024 03:04:05 GMT", every field its full count of digits;
// nothing when it is neither, or when it lies beyond the years the system
// clock holds (about 1678 to 2261).
std::optional<std::chrono::system_clock::time_point> parse_iso8601(std::string_view text);
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

// "HTTP <status>", then " <Code>" and ": <Message>" when the body is an S3
// Error document that has them (each through `mask` when given, then cut
// to 300 bytes, control characters escaped).
std::string answer_error(const S3Answer& a, const std::function<std::string(std::string)>& mask = {});

// One page of a listing: the objects that have a key, in the answer's
// order, whether the listing goes on, and the token of the next page.
struct ListPage {
  std::vector<S3Object> objects;
  bool truncated = false;
  std::string next_token;
};
// The listing answer `body` (a ListBucketResult document). A Size that is
// not a whole number of at least 0 is 0, a LastModified that does not parse
// is left at the epoch. Errors: not XML, no ListBucketResult.
Support::Result<ListPage> read_list_page(std::string_view body);

// Lower-case hex SHA-256 of a file's contents.
Support::Result<std::string> file_sha256(const std::string& path);

class ObjectStore {
 public:
  // The settings must have passed check_s3_settings. libcurl is opened by
  // the first request (CurlLibrary::process() unless `curl` is given); when
  // it cannot be, every request is an error that says why. `curl` must
  // outlive the store.
  ObjectStore(S3Settings settings, std::string bucket);
  ObjectStore(S3Settings settings, std::string bucket, const CurlLibrary& curl);

  const std::string& bucket() const { return bucket_; }

  // Masks `secret` in every error text from now on (an empty one is
  // ignored).
  void mask_in_errors(std::string secret);
  // `text` with every secret masked.
  std::string masked(std::string text) const;
  // answer_error of `a` with the secrets masked before the cut.
  std::string error_text(const S3Answer& a) const;

  // Sends one request to <endpoint><path>[?query], signed. A transport
  // failure is an error; any HTTP answer is a value.
  Support::Result<S3Answer> perform(const S3Request& request) const;

  // PUT of the file at `path` under `key` (one request, no content type).
  Support::Status put_file(const std::string& key, const std::string& path) const;
  Support::Result<S3Object> head(const std::string& key) const;
  Support::Status remove(const std::string& key) const;
  // Every object whose key starts with `prefix`, in the store's order,
  // following the continuation tokens page by page, up to `max_objects`
  // (then `*cut`, when given, is set and the rest is not asked for).
  // `page_size` 0 lets the server choose.
  Support::Result<std::vector<S3Object>> list(const std::string& prefix, int page_size = 0,
                                              std::size_t max_objects = kMaxListedObjects,
                                              bool* cut = nullptr) const;

 private:
  std::string object_path(const std::string& key) const;
  Support::Result<S3Answer> perform_unmasked(const S3Request& request) const;
  Support::Status put_unmasked(const std::string& key, const std::string& path) const;
  Support::Result<S3Object> head_unmasked(const std::string& key) const;
  Support::Status remove_unmasked(const std::string& key) const;
  Support::Result<std::vector<S3Object>> list_unmasked(const std::string& prefix, int page_size,
                                                       std::size_t max_objects, bool* cut) const;
  template <class T>
  Support::Result<T> hide(Support::Result<T> r) const;
  Support::Status hide(Support::Status s) const;

  S3Settings settings_;
  std::vector<std::string> secrets_;  // each as it is and percent-encoded
  std::string bucket_;
  const CurlLibrary* curl_;
};

}  // namespace Dispatra
