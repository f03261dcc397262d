// libcurl opened at run time: a library that cannot be had makes every
// request of the store a clear error, and a process maps libcurl only once
// the store sends its first request. The working store on the opened
// library is shown by ObjectStoreTest and VisionTaskTest.
//
// No other case of this program loads the real libcurl, so the mapping
// check holds whatever order the cases run in.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Support_Core/CurlLibrary.h"
#include "ObjectStore.h"
#include "support/Ports.h"
#include "support/TempDir.h"

namespace Dispatra {
namespace {

bool maps_libcurl() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("/libcurl.so.4") != std::string::npos;
}

S3Settings loopback_settings() {
  return {"http://127.0.0.1:" + std::to_string(TestSupport::free_port()), "us-west-2", "id", "secret-1"};
}

TEST(CurlLibrary, ALibraryThatCannotBeHadMakesEveryRequestAClearError) {
  const struct {
    const char* name;
    const char* loader_text;  // what the loader's own message holds
  } cases[] = {
      {"libqvx-no-such-curl.so.4", "cannot open shared object file"},
      // A library that opens but is not libcurl: the first missing symbol.
      {"libc.so.6", "curl_global_init"},
  };
  TestSupport::TempDir dir("qvx-curl");
  const auto file = dir.write("img.jpeg", "jpeg");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CurlLibrary library(c.name);
    ObjectStore store(loopback_settings(), "computervision", library);
    const Support::Error errors[] = {store.put_file("k/a.jpeg", file.string()).error(),
                                     store.head("k/a.jpeg").error(), store.remove("k/a.jpeg").error(),
                                     store.list("k/").error()};
    for (const Support::Error& e : errors) {
      EXPECT_EQ(e.kind, Support::Error::Kind::Failure);
      EXPECT_NE(e.text.find(c.name), std::string::npos) << e.text;
      EXPECT_NE(e.text.find(c.loader_text), std::string::npos) << e.text;
      EXPECT_EQ(e.text.find("secret-1"), std::string::npos) << e.text;
    }
  }
  EXPECT_FALSE(maps_libcurl());
}

TEST(CurlLibrary, IsMappedOnlyOnceTheStoreSendsARequest) {
  ASSERT_FALSE(maps_libcurl()) << "libcurl is mapped before any store exists: something links it";
  ObjectStore store(loopback_settings(), "computervision");
  EXPECT_FALSE(maps_libcurl()) << "creating a store opened libcurl";
  // Nobody listens on the port: the request fails in libcurl, not in the loader.
  auto h = store.head("k/a.jpeg");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text.find(Support::kCurlLibraryName), std::string::npos) << h.error().text;
  EXPECT_TRUE(maps_libcurl());
}

}  // namespace
}  // namespace Dispatra
