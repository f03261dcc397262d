#pragma once
// A real S3-compatible object store for a test: s3rver (installed into
// tests/node/ by scripts/bootstrap) on 127.0.0.1 and a free port, its data
// in a temporary directory of its own, with the bucket "computervision"
// made at start. The credential it accepts is S3RVER / S3RVER; it checks
// only the access key id. Stopped (and waited for) by the destructor, and
// it dies with the test process too.
//
// Failures to start throw std::runtime_error, which fails the test.
// Create it on the test's main thread.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace TestSupport {

class TempDir;

class S3Server {
 public:
  static constexpr const char* kBucket = "computervision";
  static constexpr const char* kAccessKeyId = "S3RVER";
  static constexpr const char* kSecretAccessKey = "S3RVER";

  S3Server();
  ~S3Server();
  S3Server(const S3Server&) = delete;
  S3Server& operator=(const S3Server&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string endpoint() const;
  bool running() const { return pid_ > 0; }

  // Stops the server; start() brings it back on the same port with the
  // same data.
  void stop();
  void start();

  // Where the server keeps the object `key` of the bucket; its mtime is the
  // object's LastModified.
  std::filesystem::path object_file(const std::string& key) const;
  // The keys stored in the bucket, sorted, read from the server's folder.
  std::vector<std::string> keys() const;

 private:
  int port_ = 0;
  pid_t pid_ = -1;
  std::unique_ptr<TempDir> dir_;
};

}  // namespace TestSupport
