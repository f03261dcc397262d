#pragma once
// libcurl, loaded when a program first sends a request rather than linked.
//
// Linking libcurl makes the dynamic loader map its whole dependency tree
// (LDAP, GnuTLS, Kerberos, SSH, RTMP, ...) at start-up, and their
// initialisers touch a few megabytes of pages that then stay private to the
// program on every board, also where nothing is ever sent: the output
// program's object store serves only the vision road, the analytics
// program's cloud client only a device whose federation is on. So the
// library is opened by the first request, once per process, and its
// functions are reached through the table below. The curl headers still
// give the types and constants (their include folder comes with this
// library's users, never its link).

#include <curl/curl.h>

#include <mutex>
#include <optional>
#include <string>

#include "Support_Core/Result.h"

namespace Support {

// The shared object opened at run time (the same soname on every Debian
// architecture).
inline constexpr const char* kCurlLibraryName = "libcurl.so.4";

// The libcurl functions the agent calls, resolved from the library.
struct CurlApi {
  CURLcode (*global_init)(long flags) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL* handle) = nullptr;
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...) = nullptr;
  CURLcode (*easy_perform)(CURL* handle) = nullptr;
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode code) = nullptr;
  curl_slist* (*slist_append)(curl_slist* list, const char* text) = nullptr;
  void (*slist_free_all)(curl_slist* list) = nullptr;
  char* (*easy_escape)(CURL* handle, const char* text, int length) = nullptr;
  void (*free)(void* p) = nullptr;
};

class CurlLibrary {
 public:
  // Nothing is opened until api() is first called.
  explicit CurlLibrary(std::string name = kCurlLibraryName);
  CurlLibrary(const CurlLibrary&) = delete;
  CurlLibrary& operator=(const CurlLibrary&) = delete;

  // The library of the process ("libcurl.so.4"), shared by every user.
  static const CurlLibrary& process();

  const std::string& name() const { return name_; }

  // On the first call, from any thread, opens the library (RTLD_NOW |
  // RTLD_LOCAL), resolves every function of CurlApi and runs
  // curl_global_init; later calls give the same outcome. An error names the
  // library and carries the loader's own text (a missing file, a missing
  // symbol). A loaded library stays loaded for the life of the process.
  Support::Result<const CurlApi*> api() const;

 private:
  Support::Result<CurlApi> load() const;

  std::string name_;
  mutable std::once_flag once_;
  mutable std::optional<Support::Result<CurlApi>> loaded_;
};

}  // namespace Support
