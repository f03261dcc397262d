/*
 * Decides whether the Java at a given path is new enough by running it and reading the version out
 * of its output. check_java starts the program and hands the text to parse_java_version, whose
 * major number alone decides the pass.
 */
#include "JavaCheck.h"

#include <charconv>

#include "Process.h"

namespace launcher {

JavaVersion parse_java_version(const std::string& output) {
  JavaVersion v;
  // Split at single blanks, as the output is laid out: `openjdk version "17.0.2" ...`.
  std::size_t start = 0;
  int index = 0;
  bool found = false;
  for (;;) {
    std::size_t blank = output.find(' ', start);
    if (index == 2) {
      v.word = output.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
      found = true;
      break;
    }
    if (blank == std::string::npos) break;
    // Two blanks in a row make an empty word, which counts towards the index too.
    start = blank + 1;
    ++index;
  }
  if (!found) {
    v.parse_failed = true;
    return v;
  }
  std::string piece = v.word.substr(0, v.word.find('.'));
  while (!piece.empty() && piece.front() == '"') piece.erase(0, 1);
  while (!piece.empty() && piece.back() == '"') piece.pop_back();
  int major = 0;
  const char* first = piece.data();
  const char* last = piece.data() + piece.size();
  // from_chars accepts no leading plus sign, so it is skipped here.
  if (!piece.empty() && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, major);
  // The whole piece must be digits: `"17.0.2"` gives 17, while `17-ea` stops at the dash and fails
  // with major left at 0.
  if (piece.empty() || ec != std::errc() || ptr != last) {
    v.parse_failed = true;
    return v;
  }
  v.major = major;
  return v;
}

JavaCheckResult check_java(const std::string& javapath) {
  JavaCheckResult r;
  SpawnRequest req;
  req.program = javapath;
  req.args = {"-version"};
  auto run = run_and_wait(req, true, 64 * 1024);
  if (!run) {
    r.message = kJavaMissingText;
    return r;
  }
  JavaVersion v = parse_java_version(run.value().output);
  r.parse_error = v.parse_failed;
  // A failed parse has major 0 and so ends in the message below as well.
  if (v.major > 16) {
    r.passed = true;
    return r;
  }
  r.message = "Java version found: " + v.word +
              ". Please ensure that you install minimum Java version 17 or a later version";
  return r;
}

}  // namespace launcher
