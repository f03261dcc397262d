// The object-store client: its signature against the published example of
// signature version 4 and against an independent computation (which also
// catches an unsorted query), and its operations against a real s3rver.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "ObjectStore.h"
#include "support/S3Server.h"
#include "support/TempDir.h"

namespace Dispatra {
namespace {

// Takes `answers.size()` connections on a loopback port, one request each,
// records each request head and replies with the next answer (a body sent
// with 200, or a whole reply when it starts with "HTTP/").
class OneShotHttp {
 public:
  explicit OneShotHttp(std::vector<std::string> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("OneShotHttp: no loopback port");
    port_ = ntohs(a.sin_port);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotHttp() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // The request heads received so far; call after the requests returned.
  const std::vector<std::string>& requests() const { return requests_; }

 private:
  void serve() {
    for (const std::string& answer : answers_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      timeval tv{20, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, size_t(n));
      }
      requests_.push_back(head);
      // An answer that starts with a status line is sent as it stands.
      const std::string reply = answer.rfind("HTTP/", 0) == 0
                                    ? answer
                                    : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) +
                                          "\r\nConnection: close\r\n\r\n" + answer;
      (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::vector<std::string> answers_;
  std::vector<std::string> requests_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::string header_of(const std::string& request, const std::string& name) {
  const auto at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const auto start = at + 4 + name.size();
  return request.substr(start, request.find("\r\n", start) - start);
}

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += {k[p[i] >> 4], k[p[i] & 15]};
  return s;
}

std::string sha256_hex(const std::string& text) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

std::string hmac(const std::string& key, const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

// Signature version 4 written out step by step from its definition.
std::string sigv4(const std::string& canonical_request, const std::string& amz_date,
                  const std::string& region, const std::string& secret) {
  const std::string date = amz_date.substr(0, 8);
  const std::string scope = date + "/" + region + "/s3/aws4_request";
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + sha256_hex(canonical_request);
  std::string k = hmac("AWS4" + secret, date);
  k = hmac(k, region);
  k = hmac(k, "s3");
  k = hmac(k, "aws4_request");
  const std::string sig = hmac(k, to_sign);
  return hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

constexpr const char* kExampleKeyId = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kExampleSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* kExampleSignature =
    "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41";

TEST(ObjectStoreSigning, SignsThePublishedExampleAndAPagedListingAsAServerWould) {
  // The published example, through our own computation and through the layer.
  const std::string example_request = std::string("GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\n") +
                                      "range:bytes=0-9\nx-amz-content-sha256:" + kEmptyPayloadSha256 +
                                      "\nx-amz-date:20130524T000000Z\n\n"
                                      "host;range;x-amz-content-sha256;x-amz-date\n" +
                                      kEmptyPayloadSha256;
  ASSERT_EQ(sigv4(example_request, "20130524T000000Z", "us-east-1", kExampleSecret), kExampleSignature);
  {
    OneShotHttp http({""});
    ObjectStore store({http.endpoint(), "us-east-1", kExampleKeyId, kExampleSecret}, "examplebucket");
    S3Request r;
    r.path = "/test.txt";
    r.headers = {"Host: examplebucket.s3.amazonaws.com", "Range: bytes=0-9",
                 "x-amz-date: 20130524T000000Z"};
    auto a = store.perform(r);
    ASSERT_TRUE(a) << a.error().text;
    ASSERT_EQ(http.requests().size(), 1u);
    EXPECT_NE(http.requests()[0].find(std::string("Signature=") + kExampleSignature), std::string::npos)
        << http.requests()[0];
  }

  // A listing over two pages: the second request carries the token, and both
  // are signed over the sorted, encoded query.
  const std::string page1 =
      "<?xml version=\"1.0\"?><ListBucketResult><IsTruncated>true</IsTruncated>"
      "<NextContinuationToken>tok/en+1=</NextContinuationToken><Contents><Key>k/a b.jpeg</Key>"
      "<LastModified>2024-01-02T03:04:05.000Z</LastModified><ETag>\"e1\"</ETag><Size>12</Size>"
      "<StorageClass>STANDARD</StorageClass></Contents></ListBucketResult>";
  const std::string page2 =
      "<?xml version=\"1.0\"?><ListBucketResult><IsTruncated>false</IsTruncated><Contents>"
      "<Key>k/c</Key><LastModified>2024-01-02T03:04:06Z</LastModified><Size>3</Size></Contents>"
      "</ListBucketResult>";
  OneShotHttp http({page1, page2});
  ObjectStore store({http.endpoint(), "eu-central-1", kExampleKeyId, kExampleSecret}, "computervision");
  auto listed = store.list("key/dev ice/", 1);
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed.value().size(), 2u);
  EXPECT_EQ(listed.value()[0].Key, "k/a b.jpeg");
  EXPECT_EQ(listed.value()[0].Size, 12);
  EXPECT_EQ(listed.value()[0].ETag, "\"e1\"");
  EXPECT_EQ(listed.value()[1].LastModified - listed.value()[0].LastModified, std::chrono::seconds(1));
  ASSERT_EQ(http.requests().size(), 2u);
  const std::string queries[] = {
      "list-type=2&max-keys=1&prefix=key%2Fdev%20ice%2F",
      "continuation-token=tok%2Fen%2B1%3D&list-type=2&max-keys=1&prefix=key%2Fdev%20ice%2F"};
  for (int i = 0; i < 2; ++i) {
    const std::string& req = http.requests()[size_t(i)];
    EXPECT_EQ(req.rfind("GET /computervision?" + queries[i] + " HTTP/1.1\r\n", 0), 0u) << req;
    const std::string date = header_of(req, "X-Amz-Date");
    ASSERT_EQ(date.size(), 16u) << req;
    const std::string canonical = "GET\n/computervision\n" + queries[i] + "\nhost:127.0.0.1:" +
                                  std::to_string(http.port()) + "\nx-amz-content-sha256:" +
                                  kEmptyPayloadSha256 + "\nx-amz-date:" + date +
                                  "\n\nhost;x-amz-content-sha256;x-amz-date\n" + kEmptyPayloadSha256;
    EXPECT_NE(header_of(req, "Authorization")
                  .find("Signature=" + sigv4(canonical, date, "eu-central-1", kExampleSecret)),
              std::string::npos)
        << req;
  }
}

TEST(ObjectStoreSettings, NameTheMissingSettingAndNeverAValue) {
  const struct {
    S3Settings s;
    const char* named;
  } cases[] = {
      {{"", "us-west-2", "id", "secret-1"}, "QUORVEX_S3_ENDPOINT"},
      {{"ftp://h", "us-west-2", "id", "secret-1"}, "QUORVEX_S3_ENDPOINT"},
      {{"http://h", "us-west-2", "", "secret-1"}, "QUORVEX_S3_ACCESS_KEY_ID"},
      {{"http://h", "us-west-2", "id", ""}, "QUORVEX_S3_SECRET_ACCESS_KEY"},
  };
  for (const auto& c : cases) {
    auto st = check_s3_settings(c.s);
    ASSERT_FALSE(st) << c.named;
    EXPECT_NE(st.error().text.find(c.named), std::string::npos) << st.error().text;
    EXPECT_EQ(st.error().text.find("secret-1"), std::string::npos);
  }
  EXPECT_TRUE(check_s3_settings({"https://store.example:9090", "us-west-2", "id", "s"}));
  ::setenv("QUORVEX_S3_ENDPOINT", "http://127.0.0.1:1", 1);
  ::unsetenv("QUORVEX_S3_REGION");
  ::setenv("QUORVEX_S3_ACCESS_KEY_ID", "abc", 1);
  ::setenv("QUORVEX_S3_SECRET_ACCESS_KEY", "12345678", 1);
  auto s = s3_settings_from_env();
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s.value().region, "us-west-2");
  EXPECT_EQ(s.value().secret_access_key, "12345678");
}

TEST(ObjectStoreTimes, ReadsListingAndHttpDates) {
  using namespace std::chrono;
  const auto t = sys_days(year(2024) / 1 / 2) + hours(3) + minutes(4) + seconds(5);
  EXPECT_EQ(parse_iso8601("2024-01-02T03:04:05.123Z"), t);
  EXPECT_EQ(parse_iso8601("2024-01-02T03:04:05Z"), t);
  EXPECT_EQ(parse_http_date("Tue, 02 Jan 2024 03:04:05 GMT"), t);
  for (const char* bad : {"", "2024-13-02T03:04:05Z", "2024-01-02T03:04:05", "yesterday"})
    EXPECT_FALSE(parse_iso8601(bad)) << bad;
  EXPECT_FALSE(parse_http_date("Tue, 02 Foo 2024 03:04:05 GMT"));
}

// The clock holds about 1678 to 2261; a date beyond is none (converting it
// would overflow the clock's 64-bit count).
TEST(ObjectStoreTimes, RefusesDatesBeyondTheClock) {
  using namespace std::chrono;
  EXPECT_EQ(parse_iso8601("2261-12-31T23:59:59Z"), sys_days(year(2261) / 12 / 31) + hours(23) + minutes(59) + seconds(59));
  for (const char* bad : {"9213-01-02T03:04:05.000Z", "2263-01-01T00:00:00Z", "0001-01-01T00:00:00Z"})
    EXPECT_FALSE(parse_iso8601(bad)) << bad;
  EXPECT_FALSE(parse_http_date("Fri, 01 Jan 9999 00:00:00 GMT"));
}

TEST(ObjectStoreTimes, EveryFieldIsItsFullCountOfDigits) {
  for (const char* bad : {"2024-1-02T03:04:05Z", " 2024-01-02T03:04:05Z", "2024-01-02T03:04:+5Z",
                          "2024-01-02T03:04: 5Z", "+024-01-02T03:04:05Z", "2024-01-02T03:04:05.Z1"})
    EXPECT_FALSE(parse_iso8601(bad)) << bad;
  for (const char* bad : {"Tue, 2 Jan 2024 03:04:05 GMT", "Tue, 02 Jan 2024 03:04:05 GMT ",
                          "Tue, 02 Jan 2024 03:-4:05 GMT", "Tue, 02 Jan +024 03:04:05 GMT",
                          "1ue, 02 Jan 2024 03:04:05 GMT"})
    EXPECT_FALSE(parse_http_date(bad)) << bad;
}

TEST(ObjectStoreListing, SizesThatAreNotWholeNumbersAreZero) {
  std::string page = "<?xml version=\"1.0\"?><ListBucketResult><IsTruncated>false</IsTruncated>";
  for (const char* size : {"12", "12abc", "-5", "99999999999999999999", " 7", "1e3"})
    page += std::string("<Contents><Key>k/") + size + "</Key><Size>" + size + "</Size></Contents>";
  page += "</ListBucketResult>";
  OneShotHttp http({page});
  ObjectStore store({http.endpoint(), "us-west-2", "id", "secret"}, "computervision");
  auto listed = store.list("k/");
  ASSERT_TRUE(listed) << listed.error().text;
  std::vector<std::int64_t> sizes;
  for (const auto& o : listed.value()) sizes.push_back(o.Size);
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{12, 0, 0, 0, 0, 0}));
}

// What a store holds is outside input: a listing stops at its bound and
// asks for no further page.
TEST(ObjectStoreListing, StopsAtItsBoundOfObjects) {
  auto page = [](int from, bool more) {
    std::string p = "<?xml version=\"1.0\"?><ListBucketResult><IsTruncated>" + std::string(more ? "true" : "false") +
                    "</IsTruncated><NextContinuationToken>t" + std::to_string(from) + "</NextContinuationToken>";
    for (int i = from; i < from + 3; ++i) p += "<Contents><Key>k/" + std::to_string(i) + "</Key></Contents>";
    return p + "</ListBucketResult>";
  };
  OneShotHttp http({page(0, true), page(3, true), page(6, true)});
  ObjectStore store({http.endpoint(), "us-west-2", "id", "secret"}, "computervision");
  bool cut = false;
  auto listed = store.list("k/", 3, 5, &cut);
  ASSERT_TRUE(listed) << listed.error().text;
  EXPECT_EQ(listed.value().size(), 5u);
  EXPECT_EQ(listed.value().back().Key, "k/4");
  EXPECT_TRUE(cut);
  EXPECT_EQ(http.requests().size(), 2u);
}

// Whatever the server answers, no error text of the store holds the API key
// (which leads every object key) or the secret, as they are or encoded.
TEST(ObjectStoreErrors, NoFailurePathPrintsTheApiKeyOrTheSecret) {
  const std::string api = "API-key+7f3e";
  const std::string secret = "s3cr3t+Secret/9";
  const std::string key = api + "/cam-1/Line/Scratch/img 1.jpeg";
  const std::string encoded_key = s3_uri_encode(key, true);
  const std::string body = "<?xml version=\"1.0\"?><Error><Code>Echo " + api + "</Code><Message>" + key + " " +
                           encoded_key + " /computervision/" + encoded_key + " " + secret + " " +
                           s3_uri_encode(secret, false) + "</Message></Error>";
  auto reply = [&](int status, const std::string& content) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(content.size()) +
           "\r\nConnection: close\r\n\r\n" + content;
  };
  TestSupport::TempDir dir("qvx-objstore-mask");
  const std::string file = dir.write("img.jpeg", "jpeg").string();
  using Op = std::function<Support::Status(const ObjectStore&)>;
  auto status_of = [](auto r) { return r ? Support::Status() : Support::Status(r.error()); };
  const Op head = [&](const ObjectStore& s) { return status_of(s.head(key)); };
  const Op put = [&](const ObjectStore& s) { return s.put_file(key, file); };
  const Op remove = [&](const ObjectStore& s) { return s.remove(key); };
  const Op list = [&](const ObjectStore& s) { return status_of(s.list(api + "/cam-1/")); };
  const struct {
    const char* what;
    Op op;
    std::string answer;  // empty: nobody listens
    const char* says;
  } cases[] = {
      {"head 404", head, reply(404, ""), "HTTP 404: no object ***/cam-1/Line/Scratch/img 1.jpeg"},
      {"head 500", head, reply(500, body), "HTTP 500"},
      {"put 403", put, reply(403, body), "HTTP 403 Echo ***: ***/cam-1/Line/Scratch/img 1.jpeg"},
      {"delete 500", remove, reply(500, body), "HTTP 500"},
      {"list 500", list, reply(500, body), "HTTP 500"},
      {"list not XML", list, reply(200, "<<" + key), "listing answer is not XML"},
      {"list too large", list, reply(200, std::string(kMaxS3AnswerBytes + 10, 'x')), "answer larger than"},
      {"no server", head, "", "onnect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<OneShotHttp> http;
    std::string endpoint = "http://127.0.0.1:1";
    if (!c.answer.empty()) {
      http.emplace(std::vector<std::string>{c.answer});
      endpoint = http->endpoint();
    }
    ObjectStore store({endpoint, "us-west-2", "id", secret}, "computervision");
    store.mask_in_errors(api);
    const Support::Status st = c.op(store);
    ASSERT_FALSE(st);
    const std::string& text = st.error().text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    for (const std::string& hidden : {api, s3_uri_encode(api, true), secret, s3_uri_encode(secret, false),
                                      s3_uri_encode(secret, true)})
      EXPECT_EQ(text.find(hidden), std::string::npos) << hidden << " in " << text;
  }
}

// An error text is cut to 300 bytes: a secret the server echoes across the
// cut is masked first, so that not even its first part shows.
TEST(ObjectStoreErrors, ASecretEchoedAcrossTheCutShowsNoPart) {
  const std::string api = "API-key+7f3e";
  const std::string secret = "s3cr3t+Secret/9";
  for (std::size_t lead : {290u, 295u}) {
    const std::string body = "<?xml version=\"1.0\"?><Error><Code>" + std::string(lead, 'c') + api +
                             "</Code><Message>" + std::string(lead, 'm') + secret + "</Message></Error>";
    OneShotHttp http({"HTTP/1.1 500 X\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body});
    ObjectStore store({http.endpoint(), "us-west-2", "id", secret}, "computervision");
    store.mask_in_errors(api);
    const Support::Status st = store.remove("k");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text.find("ccc***"), std::string::npos) << st.error().text;
    EXPECT_EQ(st.error().text.find("API-k"), std::string::npos) << st.error().text;
    EXPECT_EQ(st.error().text.find("s3cr"), std::string::npos) << st.error().text;
  }
}

TEST(ObjectStoreServer, PutsHeadsListsAndDeletesOnARealServer) {
  TestSupport::S3Server server;
  TestSupport::TempDir dir("qvx-objstore");
  const auto file = dir.write("img.jpeg", std::string(1500, 'x'));
  ObjectStore store({server.endpoint(), "us-west-2", "S3RVER", "S3RVER"}, "computervision");
  const std::string key = "api/dev/Gr oup/Cl+ass/id 1.jpeg";
  ASSERT_TRUE(store.put_file(key, file.string()));
  ASSERT_TRUE(store.put_file("api/dev/other.jpeg", file.string()));
  EXPECT_EQ(server.keys(), (std::vector<std::string>{"api/dev/Gr oup/Cl+ass/id 1.jpeg", "api/dev/other.jpeg"}));

  auto h = store.head(key);
  ASSERT_TRUE(h) << h.error().text;
  EXPECT_EQ(h.value().Size, 1500);
  EXPECT_FALSE(h.value().ETag.empty());
  EXPECT_LT(std::chrono::abs(h.value().LastModified - std::chrono::system_clock::now()), std::chrono::minutes(2));

  auto l = store.list("api/dev/Gr oup/");
  ASSERT_TRUE(l) << l.error().text;
  ASSERT_EQ(l.value().size(), 1u);
  EXPECT_EQ(l.value()[0].Key, key);
  EXPECT_EQ(l.value()[0].Size, 1500);
  EXPECT_EQ(l.value()[0].LastModified, h.value().LastModified);

  ASSERT_TRUE(store.remove(key));
  EXPECT_EQ(server.keys(), std::vector<std::string>{"api/dev/other.jpeg"});
  EXPECT_EQ(store.head(key).error().kind, Support::Error::Kind::NotFound);

  ObjectStore stranger({server.endpoint(), "us-west-2", "NOBODY", "S3RVER"}, "computervision");
  auto refused = stranger.put_file("api/dev/x.jpeg", file.string());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("403"), std::string::npos) << refused.error().text;
  EXPECT_EQ(refused.error().text.find("S3RVER"), std::string::npos);

  server.stop();
  EXPECT_FALSE(store.list("api/"));
  EXPECT_FALSE(store.remove("api/dev/other.jpeg"));
}

}  // namespace
}  // namespace Dispatra
