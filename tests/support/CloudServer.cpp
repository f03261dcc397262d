/*
 * Runs an HTTPS server on a free loopback port, with certificates made anew for each object, and
 * answers from replies the test sets. The constructor writes the certificate files, fills the
 * default replies and starts the listening thread; a GET or POST is then recorded and answered
 * with what next() picks for its path. The recorded requests and the reply tables are shared by
 * the server's threads and the test under mutex_, while stopping_ breaks off slow replies at the
 * end. The free functions at the end build reply bodies.
 */
#include "support/CloudServer.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include <zlib.h>

#include <charconv>

#include "Support_Core/Base64.h"
#include "support/TempDir.h"

namespace TestSupport {
namespace {

namespace fs = std::filesystem;

// With these deleters the OpenSSL objects are released also when need() throws halfway through the
// constructor.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void need(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("CloudServer: ") + what);
}

Key newKey() {
  Key k(EVP_EC_gen("P-256"));
  need(k != nullptr, "cannot make a key");
  return k;
}

// The issuer is passed along because an authority key identifier is taken from the issuer's
// certificate, not from the new one.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  need(ext != nullptr, "cannot make a certificate extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A certificate for `subject` with `key`, signed by `issuer` (itself when
// null) with `issuerKey`.
Cert newCert(const char* subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long serial, bool ca,
             const std::string& altNames) {
  Cert cert(X509_new());
  need(cert != nullptr, "cannot make a certificate");
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starts an hour in the past, so that a small clock difference does not make the certificate not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
  // The name is copied here, so for a self-signed certificate the subject must be filled in before
  // this line.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer ? issuer : cert.get();
  // "hash" is computed from the public key, which must therefore be set already. In an authority
  // this identifier is what "keyid" below copies into the certificates it signs.
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (ca) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, altNames.c_str());
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last, since the signature covers all fields and extensions set above. The result
  // is the signature's length, or 0 on failure.
  need(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "cannot sign a certificate");
  return cert;
}

void writeCert(const fs::path& file, X509* cert) {
  FILE* f = std::fopen(file.c_str(), "w");
  need(f != nullptr, "cannot write a certificate file");
  const bool ok = PEM_write_X509(f, cert) == 1;
  // Closed before the result is checked, so that a throw leaves no open file.
  std::fclose(f);
  need(ok, "cannot write a certificate");
}

void writeKey(const fs::path& file, EVP_PKEY* key) {
  FILE* f = std::fopen(file.c_str(), "w");
  need(f != nullptr, "cannot write a key file");
  const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  need(ok, "cannot write a key");
}

// The cast to unsigned char matters: tolower is undefined for negative values. Header names pass
// through here both when stored and when looked up, which makes the lookup ignore case.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// An absent header and an empty one both give an empty string; has() tells them apart.
std::string CloudServer::Request::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

bool CloudServer::Request::has(const std::string& name) const { return headers.count(lower(name)) > 0; }

// caFile() names the first authority in every case. For UnknownAuthority the server's certificate
// is signed by the other one, so a check against that file fails; for WrongHost the signature
// holds but the names do not cover localhost or 127.0.0.1.
CloudServer::CloudServer(Certificate certificate) : dir_(std::make_unique<TempDir>("qvx-cloud")) {
  const fs::path dir = dir_->path();
  Key caKey = newKey(), otherKey = newKey(), serverKey = newKey();
  Cert ca = newCert("qvx test authority", caKey.get(), nullptr, caKey.get(), 1, true, "");
  Cert other = newCert("qvx other authority", otherKey.get(), nullptr, otherKey.get(), 2, true, "");
  const bool wrongHost = certificate == Certificate::WrongHost;
  const bool unknown = certificate == Certificate::UnknownAuthority;
  Cert server = newCert(wrongHost ? "other.example" : "localhost", serverKey.get(), unknown ? other.get() : ca.get(),
                        unknown ? otherKey.get() : caKey.get(), 3, false,
                        wrongHost ? "DNS:other.example" : "DNS:localhost,IP:127.0.0.1");
  writeCert(dir / "ca.pem", ca.get());
  writeCert(dir / "server.pem", server.get());
  writeKey(dir / "server.key", serverKey.get());

  // Filled without the lock, as no server thread exists yet.
  fallback_[kTokenPath] = {200, std::string(R"({"accessToken":")") + kToken + R"(","MFA":false})", {}, false};
  fallback_[kListPath] = {200, R"({"HashID":"hash-1","Data":[]})", {}, false};
  fallback_[kAddUpdatePath] = {200, "", {}, false};
  fallback_[kDeletePath] = {200, "", {}, false};

  server_ = std::make_unique<httplib::SSLServer>((dir / "server.pem").c_str(), (dir / "server.key").c_str());
  need(server_->is_valid(), "the TLS server cannot start");
  server_->set_keep_alive_timeout(1);
  // Route handlers, not a pre-routing one: the body is read only for them.
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    Request r;
    r.method = req.method;
    r.path = req.path;
    // Taken from the raw target, so the query keeps its percent escapes: "/a?x=1%202" gives
    // "x=1%202".
    const auto q = req.target.find('?');
    r.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    r.body = req.body;
    for (const auto& [k, v] : req.headers) r.headers.emplace(lower(k), v);
    Reply reply;
    {
      // Recorded before the reply is sent, so a client that has its answer finds the request in
      // requests(). The block ends before next(), which takes the same mutex.
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(r));
    }
    reply = next(req.path);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    // Sends one byte per call and pauses between bytes, not after the last: 10 bytes with a drip
    // of 100 ms take at least 900 ms. The body is copied into the lambda because it runs after
    // this handler has returned. A drip takes precedence over a cut.
    if (reply.drip.count() > 0) {
      const std::string body = reply.body;
      const auto drip = reply.drip;
      res.set_content_provider(body.size(), "application/json",
                               [this, body, drip](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset >= body.size() || stopping_) return false;
                                 if (!sink.write(body.data() + offset, 1)) return false;
                                 if (offset + 1 == body.size()) return true;
                                 // In short steps, so that the server's end is not held up.
                                 const auto until = std::chrono::steady_clock::now() + drip;
                                 while (!stopping_ && std::chrono::steady_clock::now() < until)
                                   std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                 return !stopping_.load();
                               });
    } else if (reply.cut) {
      const std::string body = reply.body;
      // Announces 100 bytes more than will come: a body of 40 bytes is promised as 140.
      res.set_content_provider(body.size() + 100, "application/json",
                               [body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write(body.data(), body.size());
                                 return false;  // ends the connection before the promised length
                               });
    } else {
      res.set_content(reply.body, "application/json");
    }
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  // Bound before the thread starts, so the port number is known and a failure throws with no
  // thread to join.
  port_ = server_->bind_to_any_port("127.0.0.1");
  need(port_ > 0, "cannot bind a port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() before the accept loop runs would be missed and the join hang.
  if (!wait_for([this] { return server_->is_running(); }, std::chrono::seconds(30))) {
    // The accept loop may still start after the stop: the thread cannot be
    // joined safely here, and the test fails in any case.
    server_->stop();
    thread_.detach();
    throw std::runtime_error("CloudServer: the TLS server does not start");
  }
}

// stopping_ is set first: a dripping reply sees it within one short step, where otherwise the join
// would wait for the rest of its body.
CloudServer::~CloudServer() {
  stopping_ = true;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string CloudServer::baseURL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

std::filesystem::path CloudServer::caFile() const { return dir_->path() / "ca.pem"; }

// Replaces what is left of an earlier script for this path; it does not append.
void CloudServer::script(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  script_[path] = std::move(replies);
}

void CloudServer::fallback(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  fallback_[path] = std::move(reply);
}

// Scripted replies go first, each used once, then the fallback as often as asked, then 404. A
// script of 500 and 200 gives 500, 200 and from then on the fallback.
CloudServer::Reply CloudServer::next(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto s = script_.find(path);
  if (s != script_.end() && !s->second.empty()) {
    // Copied out first, since the erase destroys the element.
    Reply r = s->second.front();
    s->second.erase(s->second.begin());
    return r;
  }
  auto f = fallback_.find(path);
  if (f != fallback_.end()) return f->second;
  return {404, "", {}, false};
}

std::vector<CloudServer::Request> CloudServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<CloudServer::Request> CloudServer::requests(const std::string& path) const {
  std::vector<Request> out;
  // Works on the copy requests() returns, so moving entries out leaves the record intact and the
  // lock is not held here.
  for (auto& r : requests())
    if (r.path == path) out.push_back(std::move(r));
  return out;
}

// Writes the rows as JSON, compresses that with zlib and encodes it in Base64: {{1, 2.5}, {3}}
// starts as [[1,2.5],[3]]. The values must be finite, as JSON has no form for infinity or NaN.
std::string encodedTable(const std::vector<std::vector<float>>& table) {
  std::string json = "[";
  for (std::size_t r = 0; r < table.size(); ++r) {
    json += r ? ",[" : "[";
    for (std::size_t k = 0; k < table[r].size(); ++k) {
      char buf[32];
      // The shortest text that reads back as the same float, whatever the locale; 32 characters
      // are ample for it.
      const auto end = std::to_chars(buf, buf + sizeof buf, table[r][k]).ptr;
      json += (k ? "," : "") + std::string(buf, end);
    }
    json += "]";
  }
  json += "]";
  // First the upper bound for the buffer; compress2 then overwrites it with the real length, to
  // which the string is cut.
  uLongf size = compressBound(static_cast<uLong>(json.size()));
  std::string packed(size, '\0');
  need(compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(json.data()),
                 static_cast<uLong>(json.size()), 7) == Z_OK,
       "cannot compress a table");
  packed.resize(size);
  return Support::encode_base64(packed);
}

// The records must be JSON already and are joined as they are; with none, Data is an empty array.
std::string listReply(const std::vector<std::string>& records, const std::string& hashID) {
  std::string data;
  for (const auto& r : records) data += (data.empty() ? "" : ",") + r;
  return R"({"HashID":")" + hashID + R"(","Data":[)" + data + "]}";
}

// The values are inserted without escaping, so quotes or backslashes in them must come already
// escaped. The wave count is sent as a JSON string too.
std::string cloudRecord(const std::string& cloudID, const std::string& ptid, const std::string& signature,
                        const std::string& stats, const std::string& wavecount, const std::string& name,
                        const std::string& steps) {
  return R"({"ID":")" + cloudID + R"(","PTID":")" + ptid + R"(","GroupID":"g","ProfileID":"p","FriendlyName":")" +
         name + R"(","TroubleshootingSteps":")" + steps + R"(","WaveCount":")" + wavecount +
         R"(","isignored":"0","statsCoeff":"1.0","Signature":")" + signature + R"(","Stats":")" + stats + R"("})";
}

}  // namespace TestSupport
