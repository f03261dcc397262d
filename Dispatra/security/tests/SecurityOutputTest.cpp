// The output of routed messages on a real server: continuous mode, the
// storage window (trimmed by count and age, sent merged after a trigger,
// then a post-event window), the trigger key in both crypto modes, the
// buffer file's edge cases and the output server's password.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "LauncherSeeds.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "SecurityAlerts.h"
#include "SecurityEnvelope.h"
#include "SecurityOutput.h"
#include "support/BusListener.h"
#include "support/FileSizeLimit.h"
#include "support/ManualClock.h"
#include "support/PlantedFifo.h"
#include "support/Process.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

namespace Dispatra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Coding = TestSupport::BusListener::Coding;

const std::string kFile = "data/models/securityData";

// A sync message of one record per name; `device` set: the network form.
std::string sync_msg(const std::vector<std::string>& names, std::optional<std::string> device = {}) {
  SecurityEnvelope e;
  e.deviceId = device;
  e.device_id = device ? *device : "aa:bb:cc:00:00:01";
  e.channel_definition_id = SYNC_CHANNEL_DEFINITION_ID;
  e.empty_texts = false;
  std::vector<quorVexMsg> records;
  for (const std::string& n : names) {
    quorVexMsg r;
    r.device_id = e.device_id;
    r.sensor_id = n;
    r.sensor_name = "metric " + n;
    r.upper_bound = 1.5;
    records.push_back(r);
  }
  auto text = encode_envelope(e, records);
  EXPECT_TRUE(text);
  return text ? text.value() : std::string();
}

// The merge as plain text surgery (right for texts without brackets).
std::string text_surgery(const std::vector<std::string>& msgs, const std::string& closing) {
  std::string out = msgs[0].substr(0, msgs[0].size() - closing.size());
  for (std::size_t i = 1; i < msgs.size(); ++i) {
    const std::size_t open = msgs[i].find('[');
    out += "," + msgs[i].substr(open + 1, msgs[i].size() - closing.size() - open - 1);
  }
  return out + closing;
}

class OutputFixture {
 public:
  explicit OutputFixture(bool pass_through = true, std::string password = "", RetryRule rule = {})
      : client_(server_.address(), output_options(std::move(password))),
        output_(client_, [this](const std::string& e) { stops_.push_back(e); }, &clock_, &clock_, rule) {
    SafeRedis::set_process_values(pass_through ? "QUORVEX_580" : "None", "aa:bb:cc:00:00:01",
                                  "output-test-key");
  }

  SecurityOutput& out() {
    if (!out_) {
      out_ = std::make_unique<SecurityOutput>(SecurityOutputContext{
          &output_, [this] { return mode_; }, limits_, &clock_, root(), &console_,
          [this](Notes& n) {
            for (auto& line : n.lines) notes_.lines.push_back(line);
            n.lines.clear();
          }});
    }
    return *out_;
  }
  void handle(const std::string& msg, const std::string& channel = kSecuritySyncChannel) {
    out().handle_output(msg, channel, "securityData", 0);
  }
  void raise_trigger() {
    SafeRedis::Set(client_, kTriggerKey, "yes", 0, SafeRedis::Custom_encrypt);
    out().check_trigger_security();
  }
  std::string qvx() {
    auto v = SafeRedis::Get(client_, kTriggerKey, SafeRedis::Custom_decrypt);
    return v ? v.value() : "<missing>";
  }

  std::string root() const { return dir_.path().string() + "/"; }
  // The messages of the buffer file, oldest first (time fields dropped).
  std::vector<std::string> stored() const {
    std::vector<std::string> out;
    std::ifstream in(dir_.path() / kFile);
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find(',') + 1));
    return out;
  }
  std::vector<std::string> stored_lines() const {
    std::vector<std::string> out;
    std::ifstream in(dir_.path() / kFile);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Everything `listener` got, once a marker sent after the calls arrived.
  std::vector<std::string> settled(const TestSupport::BusListener& listener, const std::string& channel) {
    EXPECT_TRUE(client_.publish(channel, "marker"));
    EXPECT_GE(listener.wait_for([](const std::string& m) { return m == "marker"; }, 0, 20s), 0);
    auto all = listener.messages();
    all.erase(std::remove(all.begin(), all.end(), "marker"), all.end());
    return all;
  }

  TestSupport::RedisServer server_;
  SafeRedis::RedisClient client_;
  std::vector<std::string> stops_;
  OutputClient output_;
  TestSupport::ManualClock clock_;
  TestSupport::TempDir dir_{"secout"};
  std::ostringstream console_;
  Notes notes_;
  std::int32_t mode_ = 1;
  StorageLimits limits_{.MAX_ROWS = 100, .MAX_SECS = 1000, .POST_EVENT_WINDOW = 30};
  std::unique_ptr<SecurityOutput> out_;
};

TEST(SecurityOutputTest, ContinuousModePublishesEachMessageOnItsChannelAndNeverTouchesTheBuffer) {
  OutputFixture f;
  f.mode_ = 0;
  TestSupport::BusListener sync(f.client_, kSecuritySyncChannel, Coding::Plain);
  TestSupport::BusListener async(f.client_, kSecurityAsyncChannel, Coding::Plain);
  const std::string a = sync_msg({"a"}), b = sync_msg({"b"}, "remote");
  f.handle(a, kSecuritySyncChannel);
  f.handle(b, kSecurityAsyncChannel);
  f.raise_trigger();
  f.handle(a, kSecuritySyncChannel);
  EXPECT_EQ(f.settled(sync, kSecuritySyncChannel), (std::vector<std::string>{a, a}));
  EXPECT_EQ(f.settled(async, kSecurityAsyncChannel), (std::vector<std::string>{b}));
  EXPECT_FALSE(fs::exists(f.dir_.path() / "data/models"));
  EXPECT_TRUE(f.stops_.empty());
}

TEST(SecurityOutputTest, TheFirstMessageAfterAStartKeepsTheLinesOfTheLastRunWithinTheLimits) {
  // The clock stands at 1700000000; Max_Secs is 1000.
  const std::string old = sync_msg({"too-old"}), kept = sync_msg({"kept"}), recent = sync_msg({"recent"});
  const std::string a = sync_msg({"a"});
  {
    OutputFixture f;
    f.dir_.write(kFile, "1699998999," + old + "\n1699999000," + kept + "\n1699999900," + recent + "\n");
    f.handle(a);
    EXPECT_EQ(f.stored(), (std::vector<std::string>{kept, recent, a}));
    EXPECT_EQ(f.stored_lines()[2], "1700000000," + a);
    EXPECT_EQ(f.out().slot(0).stored_rows, 3);
    EXPECT_FALSE(f.out().slot(0).fresh_start);
    // A trigger sends the window of both runs.
    f.raise_trigger();
    TestSupport::BusListener sync(f.client_, kSecuritySyncChannel, Coding::Plain);
    const std::string b = sync_msg({"b"});
    f.handle(b);
    EXPECT_EQ(f.settled(sync, kSecuritySyncChannel),
              (std::vector<std::string>{text_surgery({kept, recent, a, b}, "]}")}));
    EXPECT_TRUE(f.stops_.empty());
  }
  {
    // Max_Rows counts the lines of the last run too.
    OutputFixture f;
    f.limits_.MAX_ROWS = 2;
    f.dir_.write(kFile, "1699999900," + old + "\n1699999901," + kept + "\n1699999902," + recent + "\n");
    f.handle(a);
    EXPECT_EQ(f.stored(), (std::vector<std::string>{recent, a}));
    EXPECT_EQ(f.out().slot(0).stored_rows, 2);
  }
  {
    // No file yet: the first message starts it.
    OutputFixture f;
    f.handle(a);
    EXPECT_EQ(f.stored(), (std::vector<std::string>{a}));
    EXPECT_EQ(f.out().slot(0).stored_rows, 1);
  }
}

TEST(SecurityOutputTest, MaxRowsKeepsTheLastLinesAndMaxSecsRemovesOnlyWhatIsOlder) {
  {
    OutputFixture f;
    f.limits_.MAX_ROWS = 3;
    TestSupport::BusListener sync(f.client_, kSecuritySyncChannel, Coding::Plain);
    std::vector<std::string> msgs;
    for (int i = 1; i <= 5; ++i) {
      msgs.push_back(sync_msg({"m" + std::to_string(i)}));
      f.handle(msgs.back());
      f.clock_.advance(1s);
    }
    EXPECT_EQ(f.stored(), (std::vector<std::string>{msgs[2], msgs[3], msgs[4]}));
    EXPECT_EQ(f.out().slot(0).stored_rows, 3);
    EXPECT_NE(f.console_.str().find("line(s) removed from storage"), std::string::npos);
    EXPECT_TRUE(f.settled(sync, kSecuritySyncChannel).empty());
  }
  {
    OutputFixture f;
    f.limits_.MAX_SECS = 10;
    const std::string a = sync_msg({"a"}), b = sync_msg({"b"}), c = sync_msg({"c"});
    f.handle(a);
    f.clock_.advance(10s);
    f.handle(b);  // a is exactly 10 s old: it stays
    EXPECT_EQ(f.stored(), (std::vector<std::string>{a, b}));
    EXPECT_EQ(f.console_.str().find("line(s) removed"), std::string::npos);
    f.clock_.advance(1s);
    f.handle(c);  // a is 11 s old, b 1 s
    EXPECT_EQ(f.stored(), (std::vector<std::string>{b, c}));
    EXPECT_EQ(f.out().post_event_ts(), 1'700'000'011);
  }
}

class MergeTest : public ::testing::TestWithParam<bool> {};

TEST_P(MergeTest, ATriggerSendsOneMergedMessageOnTheChannelOfTheMessageAtHand) {
  OutputFixture f;
  const bool network = GetParam();
  std::optional<std::string> device;
  if (network) device = "remote-7";
  TestSupport::BusListener sync(f.client_, kSecuritySyncChannel, Coding::Plain);
  TestSupport::BusListener async(f.client_, kSecurityAsyncChannel, Coding::Plain);
  const std::string ab = sync_msg({"a", "b"}, device), c = sync_msg({"c"}, device);
  f.handle(ab, kSecuritySyncChannel);
  f.clock_.advance(3s);
  f.raise_trigger();
  EXPECT_TRUE(f.out().slot(0).trigger);
  EXPECT_EQ(f.qvx(), "no");
  f.handle(c, kSecurityAsyncChannel);

  const auto sent = f.settled(async, kSecurityAsyncChannel);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], text_surgery({ab, c}, network ? "]}}" : "]}"));
  const auto doc = nlohmann::json::parse(sent[0]);
  const auto& feed = network ? doc["data"]["feed"] : doc["feed"];
  ASSERT_EQ(feed.size(), 3u);
  EXPECT_EQ(feed[0]["sensor_id"], "a");
  EXPECT_EQ(feed[1]["sensor_id"], "b");
  EXPECT_EQ(feed[2]["sensor_id"], "c");
  if (network) {
    EXPECT_EQ(doc["deviceId"], "remote-7");
  }
  EXPECT_TRUE(f.settled(sync, kSecuritySyncChannel).empty());
  EXPECT_TRUE(f.stored().empty());
  const StorageSlot s = f.out().slot(0);
  EXPECT_TRUE(s.post_event);
  EXPECT_FALSE(s.trigger);
  EXPECT_EQ(s.stored_rows, 0);
  EXPECT_NE(f.console_.str().find("sending all data"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Envelopes, MergeTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Network" : "Plain"; });

TEST(SecurityOutputTest, HostileTextsAndCorruptLinesCannotCorruptTheMergedMessage) {
  OutputFixture f;
  TestSupport::BusListener sync(f.client_, kSecuritySyncChannel, Coding::Plain);
  // A remote report's id that ends the envelope for a text search, and a
  // name holding a list before the feed.
  const std::string first = sync_msg({"[a]", "b ]}"}, "x\"]}},{\"feed\":[{\"injected\":1}]}");
  const std::string second = sync_msg({"c"});
  f.handle(first);
  // What a damaged file can hold: a time that is no number, a message that
  // is no envelope.
  std::ofstream(f.dir_.path() / kFile, std::ios::app) << "soon," << second << "\n"
                                                      << "1700000000,{\"feed\":[1,\n";
  f.handle(second);
  f.raise_trigger();
  f.handle(sync_msg({"d"}));
  const auto sent = f.settled(sync, kSecuritySyncChannel);
  ASSERT_EQ(sent.size(), 1u);
  const auto doc = nlohmann::json::parse(sent[0]);
  ASSERT_EQ(doc["data"]["feed"].size(), 4u);
  EXPECT_EQ(doc["deviceId"], "x\"]}},{\"feed\":[{\"injected\":1}]}");
  std::vector<std::string> names;
  for (const auto& r : doc["data"]["feed"]) names.push_back(r["sensor_id"]);
  EXPECT_EQ(names, (std::vector<std::string>{"[a]", "b ]}", "c", "d"}));
  EXPECT_TRUE(f.notes_.has(Notes::Level::Warning, "time field is not a whole number"));
  EXPECT_TRUE(f.notes_.has(Notes::Level::Warning, "not a well-formed envelope"));
  EXPECT_TRUE(f.stops_.empty());
}

TEST(SecurityOutputTest, ACorruptHeadLineIsDroppedWhenTrimming) {
  OutputFixture f;
  f.handle(sync_msg({"a"}));
  const std::string good = f.stored_lines()[0];
  std::ofstream(f.dir_.path() / kFile, std::ios::trunc) << "12x4," << sync_msg({"z"}) << "\n" << good << "\n";
  const std::string b = sync_msg({"b"});
  f.handle(b);
  EXPECT_EQ(f.stored(), (std::vector<std::string>{sync_msg({"a"}), b}));
  EXPECT_TRUE(f.notes_.has(Notes::Level::Warning, "time field is not a whole number"));
  EXPECT_TRUE(f.stops_.empty());
}

TEST(SecurityOutputTest, ThePostEventWindowPassesMessagesThroughDiscardsTriggersAndExpires) {
  OutputFixture f;
  TestSupport::BusListener sync(f.client_, kSecuritySyncChannel, Coding::Plain);
  const std::string a = sync_msg({"a"}), b = sync_msg({"b"}), c = sync_msg({"c"}), d = sync_msg({"d"});
  f.handle(a);
  f.raise_trigger();
  f.handle(b);  // the merged send of [a, b] at t0
  f.clock_.advance(10s);
  f.raise_trigger();  // inside the window: discarded by the next message
  f.handle(c);
  EXPECT_FALSE(f.out().slot(0).trigger);
  EXPECT_TRUE(f.out().slot(0).post_event);
  f.clock_.advance(20s);
  f.handle(c);  // 30 s after the send: still inside
  EXPECT_TRUE(f.out().slot(0).post_event);
  f.clock_.advance(1s);
  f.handle(d);  // 31 s: published, and the window is over
  EXPECT_FALSE(f.out().slot(0).post_event);
  f.handle(a);  // stored again; the discarded trigger sends nothing
  const auto sent = f.settled(sync, kSecuritySyncChannel);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], text_surgery({a, b}, "]}"));
  EXPECT_EQ(sent[1], c);
  EXPECT_EQ(sent[2], c);
  EXPECT_EQ(sent[3], d);
  EXPECT_EQ(f.stored(), (std::vector<std::string>{a}));
  EXPECT_EQ(f.out().post_event_ts(), 1'700'000'031);
}

TEST(SecurityOutputTest, AnEmptyWindowSendsNothingAndTheWindowIsOverAllTheSame) {
  OutputFixture f;
  f.limits_.MAX_ROWS = 0;
  TestSupport::BusListener sync(f.client_, kSecuritySyncChannel, Coding::Plain);
  f.handle(sync_msg({"a"}));
  EXPECT_TRUE(f.stored().empty());
  f.raise_trigger();
  f.handle(sync_msg({"b"}));
  EXPECT_TRUE(f.settled(sync, kSecuritySyncChannel).empty());
  EXPECT_TRUE(f.out().slot(0).post_event);
  EXPECT_TRUE(f.stops_.empty());
}

TEST(SecurityOutputTest, TheBufferFolderIsMadeWhenMissingAndAFileMovedAwayIsMadeAgain) {
  OutputFixture f;
  ::umask(0);  // the mode must come from the program, not from a umask
  const std::string a = sync_msg({"a"}), b = sync_msg({"b"});
  f.handle(a);
  ::umask(022);
  struct stat st {};
  ASSERT_EQ(::stat((f.dir_.path() / kFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The launcher moves the file to a shift folder at a shift change.
  fs::rename(f.dir_.path() / kFile, f.dir_.path() / "moved");
  f.handle(b);
  EXPECT_EQ(f.stored(), (std::vector<std::string>{b}));
  EXPECT_TRUE(f.stops_.empty());
}

// The buffer becomes unusable while messages flow (a folder where the file
// belongs, then a file system that is full): each message then leaves at
// once on its own channel, one warning per cause, nothing ends; the first
// append that works again goes back to buffering, and a trigger raised
// meanwhile sends the window once the buffer works.
TEST(SecurityOutputTest, WhileTheBufferCannotBeWrittenEachMessageIsPublishedAtOnce) {
  OutputFixture f;
  TestSupport::BusListener sync(f.client_, kSecuritySyncChannel, Coding::Plain);
  TestSupport::BusListener async(f.client_, kSecurityAsyncChannel, Coding::Plain);
  const std::string a = sync_msg({"a"}), b = sync_msg({"b"}), c = sync_msg({"c"}), d = sync_msg({"d"});
  f.handle(a);
  fs::remove(f.dir_.path() / kFile);
  fs::create_directories(f.dir_.path() / kFile);
  f.handle(b);
  f.handle(c, kSecurityAsyncChannel);
  f.raise_trigger();
  f.handle(b);
  ASSERT_EQ(f.notes_.lines.size(), 1u);
  EXPECT_EQ(f.notes_.lines[0].first, Notes::Level::Warning);
  EXPECT_NE(f.notes_.lines[0].second.find("The storage buffer cannot be used (cannot open " + f.root() + kFile +
                                          ": Is a directory): messages are published at once"),
            std::string::npos)
      << f.notes_.lines[0].second;
  EXPECT_EQ(f.settled(async, kSecurityAsyncChannel), (std::vector<std::string>{c}));
  EXPECT_TRUE(f.out().slot(0).trigger);  // the window waits for the buffer

  fs::remove(f.dir_.path() / kFile);
  f.handle(d);  // stored again, and the raised trigger sends the window: d alone
  EXPECT_EQ(f.settled(sync, kSecuritySyncChannel), (std::vector<std::string>{b, b, d}));
  EXPECT_TRUE(f.notes_.has(Notes::Level::Info, "is written again: messages are stored"));
  EXPECT_TRUE(f.out().slot(0).post_event);

  // A full file system: the appends fail (EFBIG, as ENOSPC would).
  OutputFixture g;
  TestSupport::BusListener gsync(g.client_, kSecuritySyncChannel, Coding::Plain);
  g.handle(a);
  {
    TestSupport::FileSizeLimit full(fs::file_size(g.dir_.path() / kFile) + 10);
    g.handle(b);
    g.handle(c);
  }
  g.handle(d);
  EXPECT_EQ(g.stored(), (std::vector<std::string>{a, d}));
  EXPECT_EQ(g.settled(gsync, kSecuritySyncChannel), (std::vector<std::string>{b, c}));
  std::size_t warnings = 0;
  for (const auto& [level, text] : g.notes_.lines) warnings += level == Notes::Level::Warning;
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(g.notes_.has(Notes::Level::Warning, "File too large"));
  EXPECT_TRUE(f.stops_.empty());
  EXPECT_TRUE(g.stops_.empty());
}

// A link planted at the buffer's name, before the start and while
// messages are stored: its target is never read, emptied, written or sent;
// the messages leave at once with a warning that names the link.
TEST(SecurityOutputTest, ALinkAtTheBufferIsNeverFollowed) {
  OutputFixture f;
  TestSupport::BusListener sync(f.client_, kSecuritySyncChannel, Coding::Plain);
  TestSupport::TempDir outside{"secout-outside"};
  const std::string before = "1700000000," + sync_msg({"secret"}) + "\n";
  const fs::path target = outside.write("target", before);
  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  fs::create_directories(f.dir_.path() / "data/models");
  fs::create_symlink(target, f.dir_.path() / kFile);
  const std::string a = sync_msg({"a"}), b = sync_msg({"b"}), c = sync_msg({"c"}), d = sync_msg({"d"}),
                    e = sync_msg({"e"});
  f.handle(a);  // the first message of the run: the link's target is neither counted nor written
  EXPECT_EQ(read(target), before);
  EXPECT_TRUE(f.notes_.has(Notes::Level::Warning, "it is a link, which is not followed"));
  f.handle(b);
  EXPECT_EQ(read(target), before);
  EXPECT_TRUE(f.notes_.has(Notes::Level::Warning, "it is a link, which is not followed"));

  // Planted between two stored messages, with a trigger raised: the
  // window behind the link is not read.
  fs::remove(f.dir_.path() / kFile);
  f.handle(c);
  fs::rename(f.dir_.path() / kFile, f.dir_.path() / "data/models/kept");
  fs::create_symlink(target, f.dir_.path() / kFile);
  f.handle(d);
  f.raise_trigger();
  f.handle(e);
  EXPECT_EQ(read(target), before);
  EXPECT_EQ(read(f.dir_.path() / "data/models/kept").substr(11), c + "\n");
  const auto sent = f.settled(sync, kSecuritySyncChannel);
  EXPECT_EQ(sent, (std::vector<std::string>{a, b, d, e}));
  EXPECT_TRUE(f.stops_.empty());
}

// data/models swapped for a link to a folder that holds a buffer of its
// own, between two stored messages and with a trigger raised: the file
// behind the link is never read, emptied or written, nothing is made
// there; the messages leave at once with a warning that names the link.
TEST(SecurityOutputTest, ALinkPlantedAtTheBufferFolderIsNeverFollowed) {
  OutputFixture f;
  TestSupport::BusListener sync(f.client_, kSecuritySyncChannel, Coding::Plain);
  TestSupport::TempDir outside{"secout-outside"};
  const std::string before = "1700000000," + sync_msg({"secret"}) + "\n";
  outside.write("securityData", before);
  const std::string a = sync_msg({"a"}), b = sync_msg({"b"}), c = sync_msg({"c"});
  f.handle(a);
  ASSERT_EQ(f.stored(), (std::vector<std::string>{a}));
  fs::rename(f.dir_.path() / "data/models", f.dir_.path() / "data/kept");
  fs::create_directory_symlink(outside.path(), f.dir_.path() / "data/models");
  f.handle(b);
  f.raise_trigger();
  f.handle(c);
  EXPECT_EQ(outside.read("securityData"), before);
  std::vector<std::string> there;
  for (const auto& e : fs::directory_iterator(outside.path())) there.push_back(e.path().filename().string());
  EXPECT_EQ(there, std::vector<std::string>{"securityData"});
  EXPECT_TRUE(f.notes_.has(Notes::Level::Warning,
                           "refused " + f.root() + "data/models: it is a link, which is not followed"));
  EXPECT_EQ(f.settled(sync, kSecuritySyncChannel), (std::vector<std::string>{b, c}));
  EXPECT_EQ(f.dir_.read("data/kept/securityData").substr(11), a + "\n");
  EXPECT_TRUE(f.stops_.empty());
}

// A FIFO planted at the buffer's name between two stored messages, with a
// trigger raised: nothing waits for a peer at its other end (the sync task
// would stop there for good); the messages leave at once, with one warning
// that names it, as for a link. Once a plain file is back they are stored
// again and the trigger sends the window.
TEST(SecurityOutputTest, AFifoAtTheBufferHoldsNoMessage) {
  OutputFixture f;
  TestSupport::BusListener sync(f.client_, kSecuritySyncChannel, Coding::Plain);
  const std::string a = sync_msg({"a"}), b = sync_msg({"b"}), c = sync_msg({"c"}), d = sync_msg({"d"});
  f.handle(a);
  ASSERT_EQ(f.stored(), (std::vector<std::string>{a}));
  fs::rename(f.dir_.path() / kFile, f.dir_.path() / "data/models/kept");
  {
    TestSupport::PlantedFifo fifo(f.dir_.path() / kFile);
    f.handle(b);
    f.raise_trigger();
    f.handle(c);
    EXPECT_FALSE(fifo.released());
  }
  std::size_t warnings = 0;
  for (const auto& [level, text] : f.notes_.lines) warnings += level == Notes::Level::Warning;
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(f.notes_.has(Notes::Level::Warning, "The storage buffer cannot be used (refused " + f.root() + kFile +
                                                      ": it is not a regular file, which is not opened)"));
  fs::remove(f.dir_.path() / kFile);
  f.handle(d);
  EXPECT_EQ(f.settled(sync, kSecuritySyncChannel), (std::vector<std::string>{b, c, d}));
  EXPECT_TRUE(f.notes_.has(Notes::Level::Info, "is written again: messages are stored"));
  EXPECT_EQ(f.dir_.read("data/models/kept").substr(11), a + "\n");
  EXPECT_TRUE(f.stops_.empty());
}

class TriggerTest : public ::testing::TestWithParam<bool> {};

TEST_P(TriggerTest, OnlyExactlyYesRaisesTheTriggerAndIsAnsweredWithNo) {
  struct Case {
    std::optional<std::string> value;
    bool raises;
  };
  for (const Case& c : {Case{"yes", true}, Case{"Yes", false}, Case{"yes ", false}, Case{std::nullopt, false},
                        Case{"", false}}) {
    SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "missing");
    OutputFixture f(GetParam());
    if (c.value) SafeRedis::Set(f.client_, kTriggerKey, *c.value, 0, SafeRedis::Custom_encrypt);
    f.out().check_trigger_security();
    EXPECT_EQ(f.out().slot(0).trigger, c.raises);
    EXPECT_FALSE(f.out().slot(1).trigger);
    EXPECT_EQ(f.qvx(), c.raises ? "no" : c.value.value_or("<missing>"));
    EXPECT_TRUE(f.stops_.empty());
  }
}

TEST_P(TriggerTest, AMonitoringAlertFiresTheStorageWindow) {
  OutputFixture f(GetParam());
  launcher_seeds::seed(f.client_);
  f.out().check_trigger_security();  // the launcher's empty QVX raises nothing
  EXPECT_FALSE(f.out().slot(0).trigger);
  TestSupport::BusListener sync(f.client_, kSecuritySyncChannel, Coding::Plain);
  SecurityAlerts alerts(AlertContext{"aa:bb:cc:00:00:01", "aa:bb:cc:00:00:01", [] { return false; },
                                     &f.clock_, &f.output_});
  const std::string a = sync_msg({"a"}), b = sync_msg({"b"});
  f.handle(a);
  ASSERT_TRUE(alerts.alertAbnormalPayload_Monitoring("t", "m", "cpul", "Critical", "CPULoad", 1, 2, 3, 4));
  f.out().check_trigger_security();
  f.handle(b);
  EXPECT_EQ(f.settled(sync, kSecuritySyncChannel), (std::vector<std::string>{text_surgery({a, b}, "]}")}));
  EXPECT_EQ(f.qvx(), "no");
}

TEST_P(TriggerTest, AResetThatFailsTwiceEndsTheProcess) {
  OutputFixture f(GetParam());
  SafeRedis::Set(f.client_, kTriggerKey, "yes", 0, SafeRedis::Custom_encrypt);
  // The server refuses writes from now on (as a replica or a full one does).
  f.server_.command({"CONFIG", "SET", "min-replicas-to-write", "1"});
  f.out().check_trigger_security();
  EXPECT_TRUE(f.out().slot(0).trigger);
  ASSERT_EQ(f.stops_.size(), 1u);
  EXPECT_NE(f.stops_[0].find("QVX"), std::string::npos) << f.stops_[0];
}

TEST_P(TriggerTest, AWrongTypeOrAnOverlongTriggerKeyRaisesNothingAndEndsNothing) {
  OutputFixture f(GetParam());
  const std::string name = SafeRedis::pass_through() ? kTriggerKey
                                                     : SafeRedis::Custom_encrypt(SafeRedis::bus_key(), kTriggerKey);
  ASSERT_EQ(f.server_.command({"RPUSH", name, "yes"}), "1");
  f.out().check_trigger_security();
  f.out().check_trigger_security();
  EXPECT_FALSE(f.out().slot(0).trigger);
  (void)f.server_.command({"DEL", name});
  SafeRedis::Set(f.client_, kTriggerKey, "yes" + std::string(1 << 20, ' '), 0, SafeRedis::Custom_encrypt);
  f.out().check_trigger_security();
  EXPECT_FALSE(f.out().slot(0).trigger);
  EXPECT_TRUE(f.stops_.empty());
  // A plain "yes" works as before.
  f.raise_trigger();
  EXPECT_TRUE(f.out().slot(0).trigger);
}

// The trigger read of a server paused in the middle of the run is a lost
// server, said at once (within the client's bound, short here), raising
// nothing and ending nothing; once the server goes on, a raised trigger
// is read and the outage's end said.
TEST(SecurityOutputTest, ATriggerReadFromAFrozenServerIsALostServer) {
  OutputFixture f(true, "", RetryRule{.step = 100ms, .bound = 500ms});
  SafeRedis::Set(f.client_, kTriggerKey, "yes", 0, SafeRedis::Custom_encrypt);
  std::optional<TestSupport::ScopedPause> pause(std::in_place, f.server_.pid());
  testing::internal::CaptureStdout();
  f.out().check_trigger_security();
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Lost the output server " + f.server_.address() + " ("), std::string::npos) << log;
  EXPECT_FALSE(f.out().slot(0).trigger);
  EXPECT_TRUE(f.stops_.empty());

  pause.reset();
  testing::internal::CaptureStdout();
  f.out().check_trigger_security();
  log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("The output server " + f.server_.address() + " answers again"), std::string::npos) << log;
  EXPECT_TRUE(f.out().slot(0).trigger);
  EXPECT_EQ(f.qvx(), "no");
}

INSTANTIATE_TEST_SUITE_P(Modes, TriggerTest, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "PassThrough" : "Enciphered"; });

TEST(SecurityOutputTest, ConcurrentCallersAndTriggersLoseAndRepeatNoRecord) {
  OutputFixture f;
  f.limits_.POST_EVENT_WINDOW = -1;  // every post-event call ends the window
  f.limits_.MAX_ROWS = 10000;        // no trimming: every record is kept or sent
  TestSupport::BusListener sync(f.client_, kSecuritySyncChannel, Coding::Plain);
  constexpr int kTasks = 4, kEach = 40;
  f.out();
  {
    std::vector<std::jthread> tasks;
    for (int k = 0; k < kTasks; ++k) {
      tasks.emplace_back([&f, k] {
        for (int i = 0; i < kEach; ++i) f.handle(sync_msg({std::to_string(k) + "-" + std::to_string(i)}));
      });
    }
    tasks.emplace_back([&f] {
      for (int i = 0; i < 15; ++i) f.raise_trigger();
    });
  }
  // Whatever the interleaving, one more trigger sends what is stored.
  f.raise_trigger();
  f.handle(sync_msg({"last"}));
  std::multiset<std::string> seen;
  auto take = [&](const std::string& msg) {
    const auto doc = nlohmann::json::parse(msg);
    for (const auto& r : doc["feed"]) seen.insert(r["sensor_id"].get<std::string>());
  };
  const auto sent = f.settled(sync, kSecuritySyncChannel);
  EXPECT_FALSE(sent.empty());
  for (const std::string& m : sent) take(m);
  for (const std::string& m : f.stored()) take(m);
  ASSERT_EQ(seen.size(), std::size_t{kTasks * kEach + 1});
  EXPECT_EQ(seen.count("last"), 1u);
  for (int k = 0; k < kTasks; ++k) {
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen.count(std::to_string(k) + "-" + std::to_string(i)), 1u);
  }
  EXPECT_TRUE(f.stops_.empty());
}

TEST(SecurityOutputTest, AServerWithAPasswordTakesTheClientGivenItAndNoErrorShowsIt) {
  const std::string password = "s3cret-Pw-4711";
  TestSupport::RedisServer server;
  ASSERT_EQ(server.command({"CONFIG", "SET", "requirepass", password}), "OK");
  std::vector<std::string> stops;
  auto record = [&](const std::string& e) { stops.push_back(e); };
  SafeRedis::set_process_values("None", "aa:bb:cc:00:00:01", "output-test-key");

  const OutputClient good(SafeRedis::RedisClient(server.address(), output_options(password)), record);
  auto sub = good.client().subscribe(kSecuritySyncChannel);
  ASSERT_TRUE(sub);
  good.publishData("hello", kSecuritySyncChannel);
  auto got = sub.value().receive_for(20s);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got.value(), "hello");
  EXPECT_TRUE(stops.empty());

  // Connections cut by the server: both are made again, with AUTH.
  const SafeRedis::RedisClient admin(server.address(), output_options(password));
  ASSERT_TRUE(admin.command({"CLIENT", "KILL", "TYPE", "pubsub"}));
  ASSERT_TRUE(admin.command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}));
  EXPECT_FALSE(sub.value().receive_for(20s));  // the cut, once
  ASSERT_TRUE(sub.value().open());
  good.publishData("again", kSecuritySyncChannel);
  got = sub.value().receive_for(20s);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got.value(), "again");
  EXPECT_TRUE(stops.empty());

  for (const std::string& wrong : {std::string(), std::string("not-the-Pw-0815")}) {
    const OutputClient bad(SafeRedis::RedisClient(server.address(), output_options(wrong)), record);
    bad.publishData("hello", kSecuritySyncChannel);
  }
  ASSERT_EQ(stops.size(), 2u);
  for (const std::string& e : stops) {
    EXPECT_EQ(e.find(password), std::string::npos) << e;
    EXPECT_EQ(e.find("not-the-Pw-0815"), std::string::npos) << e;
  }
}

}  // namespace
}  // namespace Dispatra
