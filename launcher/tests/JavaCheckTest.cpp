// The Java check of the local console, with fake `javapath` programs.

#include <gtest/gtest.h>

#include <filesystem>

#include "JavaCheck.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace launcher {
namespace {

// Writes an executable shell script that prints the text and a newline to stderr, the stream on
// which a real java reports its version. The text stands between single quotes in the script, so
// it must not hold one itself.
std::string fake_java(const TestSupport::TempDir& dir, const std::string& name, const std::string& text) {
  auto p = dir.write(name, "#!/bin/sh\nprintf '%s\\n' '" + text + "' >&2\n");
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  return p.string();
}

// The version shown in a message is the third word, split at spaces only. With a date behind it
// the word ends at the space; without one it takes the newline along, hence "1.8.0_292"\n but a
// clean "16.0.1". "garbage" has no third word and leaves the version empty. An old version fails
// without parse_error, which is set only where no version number can be read.
TEST(JavaCheck, VersionTable) {
  TestSupport::TempDir dir;
  struct Case {
    const char* output;
    bool passed;
    bool parse_error;
    const char* message;
  } cases[] = {
      {"openjdk version \"17.0.2\" 2022-01-18", true, false, ""},
      {"openjdk version \"21\" 2023-09-19", true, false, ""},
      {"java version \"1.8.0_292\"", false, false,
       "Java version found: \"1.8.0_292\"\n. Please ensure that you install minimum Java version 17 or a later version"},
      {"java version \"16.0.1\" 2021-04-20", false, false,
       "Java version found: \"16.0.1\". Please ensure that you install minimum Java version 17 or a later version"},
      {"garbage", false, true,
       "Java version found: . Please ensure that you install minimum Java version 17 or a later version"},
      {"a b c", false, true,
       "Java version found: c\n. Please ensure that you install minimum Java version 17 or a later version"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The counter gives each row a script of its own, java0 to java5.
    JavaCheckResult r = check_java(fake_java(dir, "java" + std::to_string(i++), c.output));
    EXPECT_EQ(r.passed, c.passed) << c.output;
    EXPECT_EQ(r.parse_error, c.parse_error) << c.output;
    EXPECT_EQ(r.message, c.message) << c.output;
  }
}

// A program that cannot be started gets its own text instead of the one about the minimum version.
TEST(JavaCheck, MissingProgram) {
  if (TestSupport::emulated()) GTEST_SKIP() << "an emulated posix_spawn cannot report a missing program";
  JavaCheckResult r = check_java("/nonexistent/bin/java");
  EXPECT_FALSE(r.passed);
  EXPECT_EQ(r.message, kJavaMissingText);
}

TEST(JavaCheck, InstalledRuntime) {
  // scripts/bootstrap installs the runtime the local console needs.
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/java")) << "no Java runtime: run scripts/bootstrap";
  JavaCheckResult r = check_java("/usr/bin/java");
  EXPECT_TRUE(r.passed) << r.message;
}

}  // namespace
}  // namespace launcher
