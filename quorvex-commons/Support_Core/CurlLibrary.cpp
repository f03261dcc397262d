#include "Support_Core/CurlLibrary.h"

#include <dlfcn.h>

namespace Support {

namespace curl_library {
namespace {

std::string loader_error() {
  const char* text = ::dlerror();
  return text ? std::string(text) : std::string("unknown error");
}

// dlsym gives a data pointer; POSIX guarantees it converts to the function's
// type.
template <class F>
bool resolve(void* handle, const char* symbol, F& out) {
  void* p = ::dlsym(handle, symbol);
  if (!p) return false;
  out = reinterpret_cast<F>(p);
  return true;
}

}  // namespace
}  // namespace curl_library

CurlLibrary::CurlLibrary(std::string name) : name_(std::move(name)) {}

const CurlLibrary& CurlLibrary::process() {
  // Never destroyed: a transfer on another thread may still use the table
  // while the process exits.
  static const CurlLibrary* library = new CurlLibrary(kCurlLibraryName);
  return *library;
}

Result<const CurlApi*> CurlLibrary::api() const {
  std::call_once(once_, [this] { loaded_.emplace(load()); });
  if (!loaded_->ok()) return loaded_->error();
  return &loaded_->value();
}

Result<CurlApi> CurlLibrary::load() const {
  ::dlerror();  // forget an older error of this thread
  void* handle = ::dlopen(name_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Error::failure("cannot load " + name_ + ": " + curl_library::loader_error());
  CurlApi api;
  const bool all = curl_library::resolve(handle, "curl_global_init", api.global_init) &&
                   curl_library::resolve(handle, "curl_easy_init", api.easy_init) &&
                   curl_library::resolve(handle, "curl_easy_cleanup", api.easy_cleanup) &&
                   curl_library::resolve(handle, "curl_easy_setopt", api.easy_setopt) &&
                   curl_library::resolve(handle, "curl_easy_perform", api.easy_perform) &&
                   curl_library::resolve(handle, "curl_easy_getinfo", api.easy_getinfo) &&
                   curl_library::resolve(handle, "curl_easy_strerror", api.easy_strerror) &&
                   curl_library::resolve(handle, "curl_slist_append", api.slist_append) &&
                   curl_library::resolve(handle, "curl_slist_free_all", api.slist_free_all) &&
                   curl_library::resolve(handle, "curl_easy_escape", api.easy_escape) &&
                   curl_library::resolve(handle, "curl_free", api.free);
  if (!all) {
    std::string text = "cannot use " + name_ + ": " + curl_library::loader_error();
    ::dlclose(handle);
    return Error::failure(std::move(text));
  }
  // Once per process and before any transfer, as libcurl asks: the call is
  // not thread-safe, and call_once above keeps it to one thread.
  if (const CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return Error::failure("cannot start " + name_ + ": " + api.easy_strerror(rc));
  return api;
}

}  // namespace Support
