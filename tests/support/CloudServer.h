#pragma once
// A stand-in of the cloud root-cause service for a test: cpp-httplib's TLS
// server on 127.0.0.1 and a free port, with a throwaway certificate
// authority and a server certificate made at start (OpenSSL), serving
// every path of the service. It records each request (method, path, query,
// headers, body) and answers from a script per path, then from a fallback
// per path (a token, an empty list, 200 for posts and deletes); other paths
// get 404. The client trusts caFile() through its CA-file setting, so its
// verification stays on.
//
// The server's threads stop in the destructor. Failures to start throw
// std::runtime_error, which fails the test.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace TestSupport {

class TempDir;

class CloudServer {
 public:
  static constexpr const char* kTokenPath = "/api/v2/user/token";
  static constexpr const char* kListPath = "/api/v2/device/GetAllRootCause";
  static constexpr const char* kAddUpdatePath = "/api/v2/device/AddUpdateRootCause";
  static constexpr const char* kDeletePath = "/api/v2/device/DeleteRootCause";
  static constexpr const char* kToken = "tok-4711-secret";

  enum class Certificate {
    Trusted,           // signed by caFile()'s authority, for 127.0.0.1 and localhost
    UnknownAuthority,  // the same names, signed by another authority
    WrongHost,         // signed by caFile()'s authority, for other.example only
  };

  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool cut = false;  // the connection ends in the middle of the body
    // Above 0: the body goes out one byte at a time, this long apart (a
    // server that keeps a call alive without ever being too slow).
    std::chrono::milliseconds drip{0};
  };

  struct Request {
    std::string method, path, query, body;
    std::map<std::string, std::string> headers;  // names in lower case
    // The value of header `name` (any case), "" when absent.
    std::string header(const std::string& name) const;
    bool has(const std::string& name) const;
  };

  explicit CloudServer(Certificate certificate = Certificate::Trusted);
  ~CloudServer();
  CloudServer(const CloudServer&) = delete;
  CloudServer& operator=(const CloudServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>/"
  std::string baseURL() const;
  // The authority the client is to trust.
  std::filesystem::path caFile() const;

  // Replies of `path`, taken in order; once used up the fallback answers.
  void script(const std::string& path, std::vector<Reply> replies);
  void fallback(const std::string& path, Reply reply);

  std::vector<Request> requests() const;
  std::vector<Request> requests(const std::string& path) const;

 private:
  Reply next(const std::string& path);

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;  // guards the script, the fallbacks and the record
  std::map<std::string, std::vector<Reply>> script_;
  std::map<std::string, Reply> fallback_;
  std::vector<Request> requests_;
  std::atomic<bool> stopping_{false};  // ends the dripping replies
};

// A float table as the service holds it: its JSON text, zlib, base64
// (made here independently of the client).
std::string encodedTable(const std::vector<std::vector<float>>& table);

// A list reply body {"HashID", "Data": [records]}.
std::string listReply(const std::vector<std::string>& records, const std::string& hashID = "hash-1");

// A list reply record of the service: "ID" and "PTID" as texts, the tables
// as the wire encodes them (given here already encoded).
std::string cloudRecord(const std::string& cloudID, const std::string& ptid, const std::string& signature,
                        const std::string& stats, const std::string& wavecount, const std::string& name = "Cloud",
                        const std::string& steps = "cloud steps");

}  // namespace TestSupport
