#pragma once
// The Java check of the local console: `<javapath> -version` must report
// major version 17 or later.

#include <string>

namespace launcher {

struct JavaVersion {
  std::string word;       // the third blank-separated word of the output ("\"17.0.2\"")
  int major = 0;          // 0 when the word does not read as a number
  bool parse_failed = false;
};

// Reads the major version from the output of `java -version` (standard
// output and error together): third word split at single blanks, its piece
// before the first ".", quotes stripped, read as a decimal integer.
JavaVersion parse_java_version(const std::string& output);

struct JavaCheckResult {
  bool passed = false;
  std::string message;    // the failure text to print and log ("" when passed)
  bool parse_error = false;  // "Error parsing Java version" is to be logged
};

inline constexpr const char* kJavaMissingText =
    "Java not installed! Please ensure that you install minimum Java version 17 or a later version";

// Runs `javapath -version` and judges it.
JavaCheckResult check_java(const std::string& javapath);

}  // namespace launcher
