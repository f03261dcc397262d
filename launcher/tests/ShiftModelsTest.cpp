// Shift model sets in a temporary data/models, and the shift listener
// against a real Redis server.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <thread>

#include "SafeRedis_Core/RedisClient.h"
#include "ShiftModels.h"
#include "support/ManualClock.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

namespace launcher {
namespace {
namespace fs = std::filesystem;

Support::UnderRoot at(const fs::path& path) { return Support::in_working_root(path.string()); }

class ShiftModelsTest : public ::testing::Test {
 protected:
  ShiftModelsTest() {
    fs::create_directories(dir_.path() / "logs");
    dir_.write("models/model_1", "one-a");
    dir_.write("models/buffer", "one-b");
    dir_.write("models/CV/7/CVmodel.pt", "vision");
  }
  std::string log_text() {
    std::string all;
    for (const auto& e : fs::directory_iterator(dir_.path() / "logs")) all += dir_.read("logs/" + e.path().filename().string());
    return all;
  }
  TestSupport::TempDir dir_;
  LauncherLog log_{dir_.path() / "logs"};
  std::ostringstream out_;
  ShiftModels shifts_{dir_.path() / "models", log_, out_};
};

TEST_F(ShiftModelsTest, SwitchesFileTheLoadedSetAndPlaceTheRequestedOne) {
  dir_.write("models/3/model_1", "three");
  // Two ids before the switch: it goes straight to the last one; the same
  // id again changes nothing.
  EXPECT_TRUE(shifts_.on_message("2"));
  EXPECT_TRUE(shifts_.on_message("3"));
  EXPECT_FALSE(shifts_.on_message("3"));
  ASSERT_TRUE(shifts_.changed());
  shifts_.pack();
  shifts_.unpack();
  EXPECT_EQ(dir_.read("models/1/model_1"), "one-a");
  EXPECT_EQ(dir_.read("models/1/buffer"), "one-b");
  EXPECT_EQ(dir_.read("models/model_1"), "three");
  EXPECT_FALSE(fs::exists(dir_.path() / "models/3/model_1"));
  EXPECT_FALSE(fs::exists(dir_.path() / "models/2"));
  EXPECT_EQ(dir_.read("models/CV/7/CVmodel.pt"), "vision");  // folders never move
  EXPECT_FALSE(shifts_.changed());
  std::string log = log_text();
  EXPECT_NE(log.find("[-] Shift Mode Changing: 2\n"), std::string::npos);
  EXPECT_NE(log.find("[-] Shift Mode Changing: 3\n"), std::string::npos);
  EXPECT_NE(log.find("[-] Same Shift: 3\n"), std::string::npos);
  EXPECT_NE(log.find("[-] Shift Changed\n"), std::string::npos);
  EXPECT_EQ(out_.str(), "Shift Changed\n");

  // A new shift without a folder: the set is filed, nothing is placed.
  EXPECT_TRUE(shifts_.on_message("night-2"));
  shifts_.pack();
  shifts_.unpack();
  EXPECT_EQ(dir_.read("models/3/model_1"), "three");
  EXPECT_FALSE(fs::exists(dir_.path() / "models/model_1"));
  EXPECT_NE(log_text().find("[-] Creating new models for shift: night-2"), std::string::npos);
}

// The shift placed is the loaded one from the placing on: an id that comes
// while the switch still trains or starts is the next switch, and a stop
// meanwhile files the placed set under its own shift; after the stop's
// filing nothing moves.
TEST_F(ShiftModelsTest, TheShiftPlacedIsTheLoadedOneAndTheStopEndsAllMoves) {
  dir_.write("models/3/model_1", "three");
  ASSERT_TRUE(shifts_.on_message("2"));
  ASSERT_TRUE(shifts_.changed());
  shifts_.pack();
  shifts_.unpack();  // no set for 2: training would write one
  EXPECT_EQ(shifts_.loaded(), "2");
  dir_.write("models/model_1", "trained for two");
  ASSERT_TRUE(shifts_.on_message("3"));  // during the training run
  EXPECT_EQ(shifts_.loaded(), "2");
  EXPECT_TRUE(shifts_.changed());

  shifts_.pack_at_stop();
  EXPECT_EQ(dir_.read("models/2/model_1"), "trained for two");
  EXPECT_EQ(dir_.read("models/1/model_1"), "one-a");
  EXPECT_FALSE(fs::exists(dir_.path() / "models/model_1"));
  // The switch that was still under way places nothing after the stop.
  shifts_.unpack();
  shifts_.pack();
  EXPECT_FALSE(fs::exists(dir_.path() / "models/model_1"));
  EXPECT_EQ(dir_.read("models/3/model_1"), "three");
  EXPECT_EQ(dir_.read("models/2/model_1"), "trained for two");
}

TEST_F(ShiftModelsTest, HostileIdsAreIgnoredAndEveryFileStays) {
  for (const char* id : {"", ".", "..", "./", "../x", "a/b", "/tmp", "1 ", "a\nb",
                         "0123456789012345678901234567890123456789012345678901234567890123x"}) {
    EXPECT_FALSE(shifts_.on_message(id)) << id;
  }
  EXPECT_FALSE(shifts_.changed());
  shifts_.pack();
  EXPECT_EQ(dir_.read("models/1/model_1"), "one-a");
  shifts_.unpack();
  EXPECT_EQ(dir_.read("models/model_1"), "one-a");  // placed back from shift 1
  std::string log = log_text();
  EXPECT_NE(log.find("[!] Shift id ignored (not a plain name): \"a\\nb\""), std::string::npos);
  EXPECT_EQ(log.find("Shift Mode Changing"), std::string::npos);
  EXPECT_TRUE(is_plain_shift_id(std::string(kMaxShiftIdBytes, 'A')));
}

// A shift folder swapped for a link to another folder during the run:
// the set is neither taken from the link's target nor filed into it.
TEST_F(ShiftModelsTest, ALinkPlantedAtAShiftFolderIsNeverFollowed) {
  TestSupport::TempDir outside;
  outside.write("model_1", "outside");
  EXPECT_TRUE(shifts_.on_message("2"));
  ASSERT_TRUE(shifts_.changed());
  shifts_.pack();
  shifts_.unpack();
  ASSERT_EQ(dir_.read("models/1/model_1"), "one-a");

  fs::rename(dir_.path() / "models/1", dir_.path() / "kept");
  fs::create_directory_symlink(outside.path(), dir_.path() / "models/1");
  dir_.write("models/model_2", "two");
  EXPECT_TRUE(shifts_.on_message("1"));
  ASSERT_TRUE(shifts_.changed());
  shifts_.pack();
  shifts_.unpack();  // from models/1, the link
  EXPECT_FALSE(fs::exists(dir_.path() / "models/model_1"));
  EXPECT_EQ(dir_.read("models/2/model_2"), "two");

  dir_.write("models/model_3", "three");
  EXPECT_TRUE(shifts_.on_message("3"));
  ASSERT_TRUE(shifts_.changed());
  shifts_.pack();  // into models/1, the link
  EXPECT_EQ(dir_.read("models/model_3"), "three");
  std::vector<std::string> there;
  for (const auto& e : fs::directory_iterator(outside.path())) there.push_back(e.path().filename().string());
  EXPECT_EQ(there, std::vector<std::string>{"model_1"});
  EXPECT_EQ(outside.read("model_1"), "outside");
}

TEST_F(ShiftModelsTest, MoveFileRefusesTheSameFileAndKeepsItsBytes) {
  auto same = MoveFile(at(dir_.path() / "models/model_1"), at(dir_.path() / "models/./model_1"));
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(dir_.read("models/model_1"), "one-a");
  fs::create_hard_link(dir_.path() / "models/model_1", dir_.path() / "link");
  EXPECT_FALSE(MoveFile(at(dir_.path() / "link"), at(dir_.path() / "models/model_1")).ok());
  EXPECT_EQ(dir_.read("models/model_1"), "one-a");
  auto missing = MoveFile(at(dir_.path() / "models/none"), at(dir_.path() / "x"));
  EXPECT_EQ(missing.error().text, "Couldn't open source file: No such file or directory");
}

// A folder on another file system than the test's temporary folders
// (/dev/shm is a memory file system), removed at the end.
class OtherFileSystem {
 public:
  OtherFileSystem() {
    char name[] = "/dev/shm/qvx-shift-XXXXXX";
    if (::mkdtemp(name) != nullptr) path_ = name;
  }
  ~OtherFileSystem() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  bool differs_from(const fs::path& other) const {
    struct stat a {}, b {};
    return !path_.empty() && ::stat(path_.c_str(), &a) == 0 && ::stat(other.c_str(), &b) == 0 && a.st_dev != b.st_dev;
  }

 private:
  fs::path path_;
};

// Writes beyond `bytes` fail (EFBIG) while it lives, as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

TEST_F(ShiftModelsTest, ACopyAcrossFileSystemsIsPlacedWholeOrNotAtAll) {
  OtherFileSystem other;
  if (!other.differs_from(dir_.path())) GTEST_SKIP() << "no second file system at /dev/shm";
  std::string model(300 * 1024, 'm');
  model.back() = 'z';
  std::ofstream(other.path() / "model_2", std::ios::binary) << model;
  // A private model stays private on its new file system.
  fs::permissions(other.path() / "model_2", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path placed = dir_.path() / "models/model_2";

  Support::Status failed;
  {
    FileSizeLimit limit(100 * 1024);
    failed = MoveFile(at(other.path() / "model_2"), at(placed));
  }
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text.rfind("Writing to output file failed: ", 0), 0u) << failed.error().text;
  // No part of it under the model's name (nor under any other name), and
  // the source is whole.
  EXPECT_FALSE(fs::exists(placed));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path() / "models")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"CV", "buffer", "model_1"}));
  EXPECT_EQ(fs::file_size(other.path() / "model_2"), model.size());

  ASSERT_TRUE(MoveFile(at(other.path() / "model_2"), at(placed)).ok());
  EXPECT_EQ(dir_.read("models/model_2"), model);
  EXPECT_EQ(fs::status(placed).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(other.path() / "model_2"));
}

// The listener on a real Redis server, its pauses taking no time.
class ShiftListener : public ::testing::Test {
 protected:
  ShiftListener() { fs::create_directories(dir.path() / "logs"); }
  void SetUp() override { ASSERT_TRUE(sub.open().ok()); }

  class NoPause : public Support::Sleeper {
   public:
    bool sleep_for(std::chrono::nanoseconds, std::stop_token stop) override { return !stop.stop_requested(); }
  };

  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
  }

  TestSupport::RedisServer server;
  TestSupport::TempDir dir;
  LauncherLog log{dir.path() / "logs"};
  std::ostringstream out;
  ShiftModels shifts{dir.path() / "models", log, out};
  SafeRedis::RedisClient client{server.address()};
  SafeRedis::Subscription sub{client, "Operation"};
  NoPause no_pause;
};

TEST_F(ShiftListener, FollowsPlainMessagesOnOperation) {
  std::stop_source stop;
  std::jthread task([&] { shifts.listen([&](std::stop_token s) { return sub.receive(s); }, no_pause, stop.get_token()); });
  server.command({"PUBLISH", "Operation", "2"});
  EXPECT_TRUE(TestSupport::wait_for([&] { return shifts.requested() == "2"; }, std::chrono::seconds(20)));
  EXPECT_EQ(shifts.loaded(), "1");
  stop.request_stop();
}

// The bus stopped under the listener and started again: the outage is said
// once while the listener tries to subscribe again every second, and its
// end once, as soon as it has subscribed again (before any message), and
// the shift ids reach it again. Before, every try printed the raw
// "dial: Connection refused" line, without end, and named no one.
TEST_F(ShiftListener, ABusThatIsGoneAndBackIsSaidOnceEach) {
  // The console, read here while the listener's task writes to it.
  class SharedText : public std::streambuf {
   public:
    std::string text() {
      std::lock_guard lock(mutex_);
      return text_;
    }

   protected:
    int_type overflow(int_type c) override {
      std::lock_guard lock(mutex_);
      if (!traits_type::eq_int_type(c, traits_type::eof())) text_ += traits_type::to_char_type(c);
      return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lock(mutex_);
      text_.append(s, static_cast<std::size_t>(n));
      return n;
    }

   private:
    std::mutex mutex_;
    std::string text_;
  };
  SharedText shared;
  std::ostream shared_out(&shared);
  ShiftModels shifts(dir.path() / "models", log, shared_out);
  auto console = [&] { return shared.text(); };
  // The failed tries to receive or to subscribe again.
  std::atomic<int> failed{0};
  auto counted = [&](auto result) {
    if (!result) ++failed;
    return result;
  };
  // Stopped as it goes, also when an assertion below ends the test.
  std::jthread task([&](std::stop_token stop) {
    shifts.listen([&](std::stop_token s) { return counted(sub.receive(s)); }, Support::real_sleeper(), stop, {},
                  [&] { return counted(sub.open()); });
  });
  ASSERT_TRUE(server.wait_for_subscribers("Operation"));
  server.stop();
  const std::string lost = "[!] The launcher's shift listener lost the bus: ";
  const std::string back = "[*] The launcher's shift listener has the bus again\n";
  ASSERT_TRUE(TestSupport::wait_for([&] { return failed.load() >= 4; }, std::chrono::seconds(60)));
  {
    const std::string said = console();
    EXPECT_EQ(count(said, lost), 1u) << said;
    EXPECT_EQ(count(said, "; it tries again every second\n"), 1u) << said;
    EXPECT_EQ(count(said, back), 0u) << said;
  }
  server.start();
  ASSERT_TRUE(TestSupport::wait_for([&] { return count(console(), back) == 1; }, std::chrono::seconds(60)))
      << console();
  ASSERT_TRUE(server.wait_for_subscribers("Operation"));
  server.command({"PUBLISH", "Operation", "2"});
  EXPECT_TRUE(TestSupport::wait_for([&] { return shifts.requested() == "2"; }, std::chrono::seconds(20)));
  task.request_stop();
  task.join();
  const std::string said = console();
  EXPECT_EQ(count(said, lost), 1u) << said;
  EXPECT_EQ(count(said, back), 1u) << said;
  EXPECT_EQ(said.find(lost), 0u) << said;  // nothing else, the raw error least of all
  std::string log;
  for (const auto& e : fs::directory_iterator(dir.path() / "logs")) log += dir.read("logs/" + e.path().filename().string());
  EXPECT_EQ(count(log, lost), 1u) << log;
  EXPECT_EQ(count(log, "[-] The launcher's shift listener has the bus again\n"), 1u) << log;
}

// A flood of ids that arrived during a change: only the latest counts, one
// change per pause. Before, each was taken in its order with its own 3-s
// pause, and ten seconds of ids kept the agent switching for a day.
TEST_F(ShiftModelsTest, AFloodOfIdsMakesOneChangePerPauseAndTheLatestCounts) {
  TestSupport::ManualClock clock;
  ShiftModels shifts(dir_.path() / "models", log_, out_, clock);
  std::deque<std::string> queued;
  const std::size_t flood = 2 * kMaxIdsPerPause;
  for (std::size_t i = 0; i < flood; ++i) queued.push_back(i % 1000 == 7 ? "not/plain" : "s" + std::to_string(i));
  std::stop_source stop;
  shifts.listen(
      [&](std::stop_token) -> Support::Result<std::string> {
        if (queued.empty()) {
          stop.request_stop();
          return Support::Error::failure("stopped");
        }
        std::string id = queued.front();
        queued.pop_front();
        return id;
      },
      clock, stop.get_token(),
      [&]() -> Support::Result<std::string> {
        if (queued.empty()) return Support::Error::timeout("no message yet");
        std::string id = queued.front();
        queued.pop_front();
        return id;
      });
  EXPECT_EQ(shifts.requested(), "s" + std::to_string(flood - 1));
  using std::chrono::seconds;
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{seconds(3), seconds(3), seconds(3)}));
  const std::string log = log_text();
  auto count = [&](const std::string& text) {
    int n = 0;
    for (auto pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Shift Mode Changing: "), 3);
  EXPECT_EQ(count("shift ids came during the change; the latest is taken: "), 2);
  // The ignored ones (200) are told, but not one line each.
  EXPECT_EQ(count("Shift id ignored"), kRepeatedLinesPerMinute);
  EXPECT_LT(log.size(), 4000u) << log.size();
}

// The same flood through a real subscription on `Operation`: published
// before the listener takes the first, so all of it waits in the
// connection; the listener ends at the last id after a few changes.
TEST_F(ShiftListener, AFloodOnOperationEndsAtItsLastIdAfterFewChanges) {
  constexpr int kIds = 20000;
  for (int i = 0; i < kIds; ++i) ASSERT_TRUE(client.publish("Operation", "id" + std::to_string(i)).ok());
  std::stop_source stop;
  std::jthread task([&] {
    shifts.listen([&](std::stop_token s) { return sub.receive(s); }, no_pause, stop.get_token(),
                  [&] { return sub.receive_for(std::chrono::milliseconds(0)); });
  });
  EXPECT_TRUE(TestSupport::wait_for([&] { return shifts.requested() == "id" + std::to_string(kIds - 1); },
                                    std::chrono::seconds(30)));
  stop.request_stop();
  task.join();
  std::string text;
  for (const auto& e : fs::directory_iterator(dir.path() / "logs")) text += dir.read("logs/" + e.path().filename().string());
  int changes = 0;
  for (auto pos = text.find("Shift Mode Changing"); pos != std::string::npos; pos = text.find("Shift Mode Changing", pos + 1)) {
    ++changes;
  }
  EXPECT_LT(changes, 50) << "one change per id: " << changes;
}

// Every switch stops all programs: at most kSwitchesPerWindow in the window;
// a change beyond that waits (said once, on the console too, with when it
// is made) and is made once it has passed.
TEST_F(ShiftModelsTest, SwitchesAreBoundedPerWindow) {
  TestSupport::ManualClock clock;
  ShiftModels shifts(dir_.path() / "models", log_, out_, clock);
  int switched = 0;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(shifts.on_message("k" + std::to_string(i)));
    for (int sweep = 0; sweep < 5; ++sweep) {
      if (shifts.changed()) {
        ++switched;
        shifts.pack();
        shifts.unpack();
      }
      clock.advance(std::chrono::seconds(2));
    }
  }
  EXPECT_EQ(switched, kSwitchesPerWindow);
  EXPECT_EQ(shifts.loaded(), "k" + std::to_string(kSwitchesPerWindow - 1));
  const std::string log = log_text();
  EXPECT_NE(log.find("[-] Shift k9 waits: 3 switches in the last 10 min"), std::string::npos) << log;
  EXPECT_EQ(log.find("Shift k9 waits"), log.rfind("Shift k9 waits"));  // once
  // The first switch (at 0 s) leaves the window at 10 min: k3 asked at
  // 30 s waits 9.5 min, k9 at 90 s 8.5 min.
  const std::string console = out_.str();
  EXPECT_NE(console.find("[*] Shift k3 waits: 3 switches in the last 10 min; it is made in about 10 min\n"),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("[*] Shift k9 waits: 3 switches in the last 10 min; it is made in about 9 min\n"),
            std::string::npos)
      << console;
  EXPECT_EQ(console.find("Shift k9 waits"), console.rfind("Shift k9 waits"));  // once
  clock.advance(kSwitchWindow);
  ASSERT_TRUE(shifts.changed());
  shifts.pack();
  shifts.unpack();
  EXPECT_EQ(shifts.loaded(), "k9");  // straight to the latest
}

// The window's edge: a switch made exactly kSwitchWindow ago no longer
// counts, one made a moment less ago still does.
TEST_F(ShiftModelsTest, ASwitchAWindowOldNoLongerCounts) {
  TestSupport::ManualClock clock;
  ShiftModels shifts(dir_.path() / "models", log_, out_, clock);
  auto request = [&](const std::string& id) {
    EXPECT_TRUE(shifts.on_message(id));
    return shifts.changed();
  };
  for (int i = 0; i < kSwitchesPerWindow; ++i) {
    ASSERT_TRUE(request("k" + std::to_string(i)));
    shifts.unpack();
  }
  clock.advance(kSwitchWindow - std::chrono::nanoseconds(1));
  EXPECT_FALSE(request("late"));
  clock.advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(shifts.changed());
}

// A failed receive is no message: the next receive comes after a pause of
// 1 s, so a server that is gone does not make the listener spin. The
// outage is said once, however many receives fail in it (before, each
// failure printed its raw error), and its end once. A change pauses 3 s.
TEST_F(ShiftModelsTest, ListenerPausesOneSecondAfterAFailedReceive) {
  TestSupport::ManualClock clock;
  std::stop_source stop;
  std::vector<Support::Result<std::string>> replies = {
      Support::Error::failure("read: connection reset"), Support::Error::failure("dial: refused"),
      std::string("2"), std::string("2")};
  std::size_t next = 0;
  shifts_.listen(
      [&](std::stop_token) -> Support::Result<std::string> {
        if (next == replies.size()) {
          stop.request_stop();
          return Support::Error::failure("stopped");
        }
        return replies[next++];
      },
      clock, stop.get_token());
  using std::chrono::seconds;
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{seconds(1), seconds(1), seconds(3)}));
  EXPECT_EQ(shifts_.requested(), "2");
  EXPECT_EQ(out_.str(),
            "[!] The launcher's shift listener lost the bus: read: connection reset; it tries again every second\n"
            "[*] The launcher's shift listener has the bus again\n");
  std::string log = log_text();
  EXPECT_NE(log.find("[!] The launcher's shift listener lost the bus: read: connection reset; it tries again every "
                     "second\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("dial: refused"), std::string::npos) << log;
  const auto back = log.find("[-] The launcher's shift listener has the bus again\n");
  ASSERT_NE(back, std::string::npos) << log;
  EXPECT_LT(back, log.find("[-] Shift Mode Changing: 2\n")) << log;
  EXPECT_NE(log.find("[-] Same Shift: 2\n"), std::string::npos);
}

}  // namespace
}  // namespace launcher
