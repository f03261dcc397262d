// Reading the kernel's files line by line, whatever their length.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "ProcRoot.h"
#include "support/TempDir.h"

namespace Dispatra {
namespace {

TEST(ProcRoot, LinesOfAnyLengthAndTheOpenError) {
  TestSupport::TempDir dir("procroot");
  const std::string long_line(200 * 1024, 'x');  // beyond any fixed line buffer
  dir.write("net/tcp", "first\n" + long_line + "\n\nlast without end");
  ProcRoot proc(dir.path().string());
  EXPECT_EQ(proc.path("net/tcp"), dir.path().string() + "/net/tcp");
  std::vector<std::string> lines;
  ASSERT_TRUE(proc.for_each_line("net/tcp", [&](std::string_view l) { lines.emplace_back(l); }));
  EXPECT_EQ(lines, (std::vector<std::string>{"first", long_line, "", "last without end"}));

  auto missing = proc.for_each_line("net/arp", [&](std::string_view) { FAIL(); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + dir.path().string() + "/net/arp: No such file or directory");
  EXPECT_EQ(ProcRoot().path("stat"), "/proc/stat");

  // The probes' form: the error on the console, no lines.
  testing::internal::CaptureStdout();
  proc.read_lines("net/arp", [&](std::string_view) { FAIL(); });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), missing.error().text + "\n");
}

// The file is read in large pieces: a line cut by a piece's end, or a line
// end that falls on it, reads as the same line.
TEST(ProcRoot, LinesCutByTheEndOfAReadAreWhole) {
  TestSupport::TempDir dir("procroot");
  ProcRoot proc(dir.path().string());
  for (std::size_t first : {kProcReadChunk - 2, kProcReadChunk - 1, kProcReadChunk, kProcReadChunk + 1}) {
    SCOPED_TRACE(first);
    std::vector<std::string> want{std::string(first, 'a')};
    for (int i = 0; i < 2000; ++i) want.push_back("  " + std::to_string(i) + ": 0100007F:1F90 00000000:0000 0A");
    std::string text;
    for (const auto& l : want) text += l + "\n";
    dir.write("net/tcp", text);
    std::vector<std::string> lines;
    ASSERT_TRUE(proc.for_each_line("net/tcp", [&](std::string_view l) { lines.emplace_back(l); }));
    EXPECT_EQ(lines, want);
  }
}

// A read that gives less than asked is no end of the file: the kernel's
// tables come a page a read. A pipe that holds one line at a time (the next
// is written as the last is taken) gives every read short.
TEST(ProcRoot, ShortReadsAreNoEndOfTheFile) {
  TestSupport::TempDir dir("procroot");
  const std::string fifo = (dir.path() / "tcp").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // Opened for reading and writing, the pipe's open does not wait for a
  // reader, and the reader sees its end once this descriptor is closed.
  int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0) << std::strerror(errno);
  auto put = [&](const std::string& text) {
    ASSERT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  put("line 0\n");
  const std::size_t count = 5;
  std::vector<std::string> lines;
  ASSERT_TRUE(ProcRoot(dir.path().string()).for_each_line("tcp", [&](std::string_view l) {
    lines.emplace_back(l);
    if (lines.size() < count) {
      put("line " + std::to_string(lines.size()) + "\n");
    } else {
      ::close(writer);
      writer = -1;
    }
  }));
  if (writer >= 0) ::close(writer);
  EXPECT_EQ(lines, (std::vector<std::string>{"line 0", "line 1", "line 2", "line 3", "line 4"}));
}

}  // namespace
}  // namespace Dispatra
