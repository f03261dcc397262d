#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FastSleeper.h"
#include "LogCapture.h"
#include "LineReader.h"
#include "SerialImporter.h"
#include "SerialPort.h"
#include "support/PtyPair.h"
#include "support/TempDir.h"

namespace Intakor {
namespace {

using namespace std::chrono_literals;

TEST(LineReader, SplitsLinesWithinTheLimit) {
  const std::string max_line(LineReader::kMaxLine - 1, 'x');  // plus LF: exactly the limit
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    bool error;
  };
  const std::vector<Case> cases = {
      {"LF", {"a\nb\n"}, {"a", "b"}, false},
      {"CRLF, CR kept inside", {"a\r\nb\rc\r\n"}, {"a", "b\rc"}, false},
      {"empty lines", {"\n\r\n"}, {"", ""}, false},
      {"unterminated last line", {"a\nb"}, {"a", "b"}, false},
      {"unterminated last line with CR", {"b\r"}, {"b"}, false},
      {"lines across chunks", {"{\"1", "2\":[]}\n{", "}"}, {"{\"12\":[]}", "{}"}, false},
      {"longest line", {max_line + "\n"}, {max_line}, false},
      {"longest line in pieces", {max_line.substr(0, 100), max_line.substr(100) + "\n"}, {max_line},
       false},
      {"one byte too long", {max_line + "x\n"}, {}, true},
      {"too long with CRLF", {max_line + "\r\n"}, {}, true},
      {"too long without line end", {max_line + "x"}, {}, true},
      {"good lines before a long one", {"ok\n" + max_line + "xx\n"}, {"ok"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineReader r;
    std::vector<std::string> got;
    auto on_line = [&](std::string l) { got.push_back(std::move(l)); };
    bool failed = false;
    for (const auto& chunk : c.chunks) {
      if (!r.feed(chunk, on_line).ok()) {
        failed = true;
        break;
      }
    }
    if (!failed) r.finish(on_line);
    EXPECT_EQ(failed, c.error);
    EXPECT_EQ(got, c.lines);
  }
}

TEST(SerialPort, RefusesWhatTerminalsCannotDo) {
  TestSupport::PtyPair pty;
  SerialSettings s;
  s.port = pty.a();
  SerialPort port;
  EXPECT_TRUE(port.open(s).ok());
  port.close();
  for (auto change : {+[](SerialSettings& x) { x.baud = 12345; },
                      +[](SerialSettings& x) { x.data_bits = 9; },
                      +[](SerialSettings& x) { x.stop_bits = StopBits::OnePointFive; },
                      +[](SerialSettings& x) { x.port += "-missing"; }}) {
    SerialSettings bad = s;
    change(bad);
    EXPECT_FALSE(port.open(bad).ok());
  }
}

// Lines written on one end of a pty pair reach the payload road from the
// other; the port is reopened after silences and after it vanished.
class SerialImporterTest : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds read_timeout) {
    SerialSettings s;
    s.port = pty.a();
    s.read_timeout = read_timeout;
    importer = std::make_unique<SerialImporter>(
        s,
        [this](const std::string& line) {
          std::lock_guard lock(mutex);
          lines.push_back(line);
        },
        sleeper);
    task = std::jthread([this](std::stop_token st) { importer->start_serial(st); });
  }
  std::vector<std::string> got() {
    std::lock_guard lock(mutex);
    return lines;
  }
  // Writes `text` until it shows up as a line: the importer may be between
  // two opens of the port at the moment of a single write.
  bool deliver(const std::string& text) {
    return TestSupport::wait_for(
        [&] {
          auto l = got();
          if (std::find(l.begin(), l.end(), text) != l.end()) return true;
          pty.write_b(text + "\n");
          std::this_thread::sleep_for(50ms);
          l = got();
          return std::find(l.begin(), l.end(), text) != l.end();
        },
        20s);
  }

  Testing::LogCapture log;  // outlives the importer's last line
  TestSupport::PtyPair pty;
  Testing::FastSleeper sleeper;
  std::mutex mutex;
  std::vector<std::string> lines;
  std::unique_ptr<SerialImporter> importer;
  std::jthread task;  // declared last: stopped first

  void TearDown() override {
    task.request_stop();
    if (task.joinable()) task.join();
  }
};

TEST_F(SerialImporterTest, LinesArriveInOrderAsTheyWereSent) {
  start(2000ms);
  ASSERT_TRUE(deliver("first"));
  ASSERT_TRUE(pty.write_b("{\"12\":[{\"T\":1,\"V\":2}]}\r\n\nlast\n"));
  // "first" may have been written more than once, so wait for the last line
  // rather than for a count of lines.
  ASSERT_TRUE(TestSupport::wait_for([&] { auto l = got(); return !l.empty() && l.back() == "last"; },
                                    20s));
  auto l = got();
  std::vector<std::string> tail(l.end() - 3, l.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"{\"12\":[{\"T\":1,\"V\":2}]}", "", "last"}));
}

TEST_F(SerialImporterTest, SilenceLongerThanTheTimeOutSplitsTheLineAndReopens) {
  start(100ms);
  ASSERT_TRUE(deliver("warm-up"));
  ASSERT_TRUE(pty.write_b("{\"12\":"));
  std::this_thread::sleep_for(400ms);  // a real silence on the line
  ASSERT_TRUE(pty.write_b("[]}\n"));
  ASSERT_TRUE(TestSupport::wait_for(
      [&] {
        auto l = got();
        return std::find(l.begin(), l.end(), "[]}") != l.end();
      },
      20s));
  auto l = got();
  EXPECT_NE(std::find(l.begin(), l.end(), "{\"12\":"), l.end());
  // End of input is not a failure: no retry pause was taken.
  EXPECT_TRUE(sleeper.asked().empty());
}

TEST_F(SerialImporterTest, LineTooLongEndsTheConnectionWithAPauseThenReadingGoesOn) {
  start(2000ms);
  ASSERT_TRUE(deliver("before"));
  ASSERT_TRUE(pty.write_b(std::string(LineReader::kMaxLine, 'x') + "\n"));
  // The connection fails ("scanner error"), so the first retry pause is taken.
  ASSERT_TRUE(TestSupport::wait_for([&] { return !sleeper.asked().empty(); }, 20s));
  EXPECT_EQ(sleeper.asked().front(), 5s);
  ASSERT_TRUE(deliver("after"));
  for (const auto& l : got()) EXPECT_LT(l.size(), LineReader::kMaxLine);
}

TEST_F(SerialImporterTest, PortThatDisappearsAndComesBack) {
  start(2000ms);
  ASSERT_TRUE(deliver("before"));
  pty.stop();
  // Failures in a row: 5 s six times, then 30 s.
  ASSERT_TRUE(TestSupport::wait_for([&] { return sleeper.asked().size() >= 8; }, 20s));
  auto pauses = sleeper.asked();
  std::vector<std::chrono::milliseconds> first8(pauses.begin(), pauses.begin() + 8);
  EXPECT_EQ(first8, (std::vector<std::chrono::milliseconds>{5s, 5s, 5s, 5s, 5s, 5s, 30s, 30s}));

  const std::string failed = "[INFO]: Failed to connect to port: " + pty.a() +
                             " | Error:failed to open serial port: open " + pty.a() + ": ";
  EXPECT_TRUE(log.has_line(failed, " | Reconnecting in 5 seconds")) << log.text();
  EXPECT_TRUE(log.has_line(failed, " | Reconnecting in 30 seconds")) << log.text();

  pty.start();
  ASSERT_TRUE(deliver("after"));
  EXPECT_TRUE(log.has_line("[INFO]: Connected to serial port: " + pty.a())) << log.text();
  // A good connection starts the schedule over.
  std::size_t seen = sleeper.asked().size();
  pty.stop();
  ASSERT_TRUE(TestSupport::wait_for([&] { return sleeper.asked().size() > seen; }, 20s));
  EXPECT_EQ(sleeper.asked()[seen], 5s);
}

}  // namespace
}  // namespace Intakor
