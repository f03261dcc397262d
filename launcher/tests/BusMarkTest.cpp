// What a launcher does with the mark it finds on the bus, at its start and
// at each renewal, against the real redis-server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "BusMark.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

namespace launcher {
namespace {
using namespace std::chrono_literals;

constexpr pid_t kLivePid = 4242;        // a launcher of the root it names
constexpr pid_t kUnreadablePid = 5151;  // another user's process
constexpr const char* kOwnRoot = "/opt/quorvex/agent-a";
constexpr long long kFullTtlMs = 30000;

ProcessProof fake_proof(const BusMark& mark) {
  if (mark.pid == kLivePid) return ProcessProof::Proven;
  if (mark.pid == kUnreadablePid) return ProcessProof::Unreadable;
  return ProcessProof::Other;
}

TEST(BusMark, WhoseTheMarkFoundIs) {
  using Kind = FoundMark::Kind;
  struct Case {
    const char* name;
    FoundMark found;
    MarkHolder holder;
    BusMark other;  // of another agent's
  } cases[] = {
      {"no mark", {Kind::None, "", -1}, MarkHolder::None, {}},
      // An earlier run of this root's launcher (killed), whatever its pid.
      {"own mark, pid alive", {Kind::Value, "4242 /opt/quorvex/agent-a", kFullTtlMs}, MarkHolder::Own, {}},
      {"own mark, pid gone", {Kind::Value, "77 /opt/quorvex/agent-a", kFullTtlMs}, MarkHolder::Own, {}},
      {"other live agent", {Kind::Value, "4242 /srv/agent-b", kFullTtlMs}, MarkHolder::Agent, {kLivePid, "/srv/agent-b"}},
      {"other live agent, expiring", {Kind::Value, "4242 /srv/agent-b", 1}, MarkHolder::Agent,
       {kLivePid, "/srv/agent-b"}},
      {"other live agent, root with a space", {Kind::Value, "4242 /srv/agent b", kFullTtlMs}, MarkHolder::Agent,
       {kLivePid, "/srv/agent b"}},
      // A root that only starts like ours is another one.
      {"other live agent, root below ours", {Kind::Value, "4242 /opt/quorvex/agent-a/x", kFullTtlMs},
       MarkHolder::Agent, {kLivePid, "/opt/quorvex/agent-a/x"}},
      // Another user's process: it may be a launcher, so it holds the bus.
      {"pid that cannot be looked into", {Kind::Value, "5151 /srv/agent-b", kFullTtlMs}, MarkHolder::Unproven,
       {kUnreadablePid, "/srv/agent-b"}},
      // Its launcher is gone, or its pid runs another program now.
      {"stale mark", {Kind::Value, "77 /srv/agent-b", kFullTtlMs}, MarkHolder::Nobody, {}},
      // No launcher sets a mark without an expiry or with a longer one: a
      // plain SET by anyone, even naming a live launcher.
      {"no expiry", {Kind::Value, "4242 /srv/agent-b", -1}, MarkHolder::Nobody, {}},
      {"no expiry, pid that cannot be looked into", {Kind::Value, "5151 /srv/agent-b", -1}, MarkHolder::Nobody, {}},
      {"expiry beyond the mark's", {Kind::Value, "4242 /srv/agent-b", kFullTtlMs + 1}, MarkHolder::Nobody, {}},
      {"longer than taken, or another type", {Kind::Unreadable, "", -1}, MarkHolder::Nobody, {}},
      {"empty", {Kind::Value, "", kFullTtlMs}, MarkHolder::Nobody, {}},
      {"no root", {Kind::Value, "4242 ", kFullTtlMs}, MarkHolder::Nobody, {}},
      {"no pid", {Kind::Value, "/srv/agent-b", kFullTtlMs}, MarkHolder::Nobody, {}},
      {"pid 0", {Kind::Value, "0 /srv/agent-b", kFullTtlMs}, MarkHolder::Nobody, {}},
      {"signed pid", {Kind::Value, "+4242 /srv/agent-b", kFullTtlMs}, MarkHolder::Nobody, {}},
      {"negative pid", {Kind::Value, "-4242 /srv/agent-b", kFullTtlMs}, MarkHolder::Nobody, {}},
      {"pid beyond pid_t", {Kind::Value, "4294971538 /srv/agent-b", kFullTtlMs}, MarkHolder::Nobody, {}},
      {"pid with a point", {Kind::Value, "4242.0 /srv/agent-b", kFullTtlMs}, MarkHolder::Nobody, {}},
  };
  for (const auto& c : cases) {
    BusMark other;
    EXPECT_EQ(judge_bus_mark(c.found, kOwnRoot, fake_proof, &other), c.holder) << c.name;
    EXPECT_EQ(other, c.other) << c.name;
  }
}

TEST(BusMark, AMarkReadsBackAsWritten) {
  const BusMark mark{kLivePid, "/srv/agent b"};
  EXPECT_EQ(bus_mark_text(mark), "4242 /srv/agent b");
  EXPECT_EQ(parse_bus_mark(bus_mark_text(mark)), mark);
}

// The root comes from the bus: it cannot forge a console line. Only a pid
// proven a launcher of that root is one the user is told to end: any other
// may be any program (after a reboot, another one's).
TEST(BusMark, TheRefusalNamesTheOtherAgentAndAdvisesAKillOnlyOfAProvenLauncher) {
  const std::string line = bus_mark_message("5005", {kLivePid, "/srv/b\n[*] forged"}, MarkHolder::Agent);
  EXPECT_NE(line.find("the agent in /srv/b\\n[*] forged (launcher pid 4242)"), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_NE(line.find("(kill -TERM 4242)"), std::string::npos) << line;

  for (const std::string& unproven : {bus_mark_message("5005", {kUnreadablePid, "/srv/b"}, MarkHolder::Unproven),
                                      bus_taken_message("5005", {kUnreadablePid, "/srv/b"}, MarkHolder::Unproven)}) {
    EXPECT_NE(unproven.find("(pid 5151, a process whose program and working folder this launcher cannot read)"),
              std::string::npos)
        << unproven;
    EXPECT_EQ(unproven.find("kill"), std::string::npos) << unproven;
  }
}

// Against the real server.
class BusMarkOnRedis : public ::testing::Test {
 protected:
  TestSupport::RedisServer server_;
  SafeRedis::RedisClient client_ = bus_mark_client(server_.address());
  const BusMark me_{::getpid(), kOwnRoot};
  const BusMark other_{kLivePid, "/srv/agent-b"};

  Support::Result<BusMarkClaim> claim(const BusMark& who, const LauncherProof& prove = fake_proof) {
    return claim_bus_mark(bus_mark_client(server_.address()), who, prove, Support::real_sleeper(), {});
  }
  long long ttl_ms() const { return std::stoll(server_.command({"PTTL", kBusMarkKey})); }
};

// Every mark is set with its expiry: one without would be nobody's mark to
// the next launcher of another root, which would then share the bus.
TEST_F(BusMarkOnRedis, AMarkIsSetWithItsExpiryAndKeepsAnotherRootOff) {
  auto mine = claim(other_);
  ASSERT_TRUE(mine.ok()) << mine.error().text;
  EXPECT_TRUE(mine.value().taken);
  EXPECT_EQ(mine.value().found, MarkHolder::None);
  EXPECT_EQ(server_.command({"GET", kBusMarkKey}), bus_mark_text(other_));
  EXPECT_GT(ttl_ms(), 0);
  EXPECT_LE(ttl_ms(), kFullTtlMs);

  auto refused = claim(me_);
  ASSERT_TRUE(refused.ok()) << refused.error().text;
  EXPECT_FALSE(refused.value().taken);
  EXPECT_EQ(refused.value().found, MarkHolder::Agent);
  EXPECT_EQ(refused.value().holder, other_);
  EXPECT_EQ(server_.command({"GET", kBusMarkKey}), bus_mark_text(other_));
}

// A plain SET by anyone, whatever pid it names: before, pid 1 (always
// alive) kept every other root off the bus for good.
TEST_F(BusMarkOnRedis, AMarkWithoutAnExpiryIsTakenWhateverItNames) {
  for (const BusMark& named : {BusMark{1, "/r/other"}, other_}) {
    server_.command({"SET", kBusMarkKey, bus_mark_text(named)});
    auto mine = claim(me_);
    ASSERT_TRUE(mine.ok()) << mine.error().text;
    EXPECT_TRUE(mine.value().taken) << bus_mark_text(named);
    EXPECT_EQ(mine.value().found, MarkHolder::Nobody);
    EXPECT_EQ(server_.command({"GET", kBusMarkKey}), bus_mark_text(me_));
    EXPECT_GT(ttl_ms(), 0);
  }
}

// Two launchers of two roots start together on a stale mark: both decide to
// replace it, and only the first write may hold. The second launcher's
// whole claim runs between this one's read and its write.
TEST_F(BusMarkOnRedis, OfTwoLaunchersThatReplaceAStaleMarkTogetherOneGoesAhead) {
  server_.command({"SET", kBusMarkKey, "77 /srv/agent-c", "EX", "30"});
  bool raced = false;
  auto racing_proof = [&](const BusMark& mark) {
    if (mark.pid == 77 && !raced) {
      raced = true;
      auto theirs = claim(other_);
      EXPECT_TRUE(theirs.ok() && theirs.value().taken);
    }
    return fake_proof(mark);
  };
  auto mine = claim(me_, racing_proof);
  ASSERT_TRUE(raced);
  ASSERT_TRUE(mine.ok()) << mine.error().text;
  EXPECT_FALSE(mine.value().taken);
  EXPECT_EQ(mine.value().holder, other_);
  EXPECT_EQ(server_.command({"GET", kBusMarkKey}), bus_mark_text(other_));
}

// Lets the keeper's renewals run one at a time; the pauses between tries
// take no time.
class RenewalSteps : public Support::Sleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) override {
    if (d != kBusMarkRenewal) {
      std::this_thread::sleep_for(10ms);
      return !stop.stop_requested();
    }
    std::unique_lock lock(mutex_);
    ++pauses_;
    changed_.notify_all();
    if (!changed_.wait(lock, stop, [&] { return allowed_ > 0; })) return false;
    --allowed_;
    ++let_through_;
    return true;
  }
  // Lets the renewal that waits run; true once it is done (the next pause
  // began), or at once without `until_done`.
  bool renew(bool until_done = true) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 30s, [&] { return pauses_ > allowed_ + let_through_; })) return false;
    const int next = pauses_ + 1;
    ++allowed_;
    changed_.notify_all();
    return !until_done || changed_.wait_for(lock, 30s, [&] { return pauses_ >= next; });
  }

 private:
  std::mutex mutex_;  // guards the counts
  std::condition_variable_any changed_;
  int pauses_ = 0;   // renewal pauses begun
  int allowed_ = 0;      // renewals allowed, not yet begun
  int let_through_ = 0;  // renewals begun
};

class BusMarkRenewal : public BusMarkOnRedis {
 protected:
  void SetUp() override {
    auto mine = claim(me_);
    ASSERT_TRUE(mine.ok() && mine.value().taken);
    BusMarkEvents events;
    events.warn = [this](const std::string& line) { record(warned_, line); };
    events.taken = [this](const std::string& line) { record(taken_, line); };
    keeper_.keep(client_, me_, "5005", fake_proof, steps_, events);
  }
  void record(std::vector<std::string>& lines, const std::string& line) {
    std::lock_guard lock(mutex_);
    lines.push_back(line);
  }
  std::vector<std::string> warned() {
    std::lock_guard lock(mutex_);
    return warned_;
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }

  std::mutex mutex_;  // guards the lines
  std::vector<std::string> warned_;
  std::vector<std::string> taken_;
  RenewalSteps steps_;
  BusMarkKeeper keeper_;  // last: its task ends before the rest goes
};

TEST_F(BusMarkRenewal, RenewsItsOwnMarkWithItsExpiry) {
  server_.command({"PEXPIRE", kBusMarkKey, "5000"});
  ASSERT_TRUE(steps_.renew());
  EXPECT_EQ(server_.command({"GET", kBusMarkKey}), bus_mark_text(me_));
  EXPECT_GT(ttl_ms(), 5000);
  EXPECT_LE(ttl_ms(), kFullTtlMs);
  EXPECT_TRUE(warned().empty());
  keeper_.release();
  EXPECT_EQ(server_.command({"EXISTS", kBusMarkKey}), "0");
}

// A restarted server: the renewal's first command meets the dead
// connection, and the next one, on a fresh connection, sets the mark
// again. Before, the renewal failed and said so ("was not renewed"),
// leaving the bus unmarked for a renewal period, in which a second root
// took it.
TEST_F(BusMarkRenewal, AfterARestartOfTheServerTheMarkIsSetAgainWithoutAWord) {
  ASSERT_TRUE(steps_.renew());  // the keeper's connection is open
  server_.restart();
  ASSERT_EQ(server_.command({"EXISTS", kBusMarkKey}), "0");
  ASSERT_TRUE(steps_.renew());
  EXPECT_EQ(server_.command({"GET", kBusMarkKey}), bus_mark_text(me_));
  EXPECT_GT(ttl_ms(), 0);
  EXPECT_TRUE(warned().empty()) << warned().front();
  EXPECT_TRUE(taken().empty());
}

// Anyone may write the key: a mark of nobody is taken back, said once
// however often it is written again, and the agent goes on.
TEST_F(BusMarkRenewal, AMarkOfNobodyIsTakenBackAndSaidOnce) {
  for (int i = 0; i < 2; ++i) {
    server_.command({"SET", kBusMarkKey, "1 /r/other"});
    ASSERT_TRUE(steps_.renew());
    EXPECT_EQ(server_.command({"GET", kBusMarkKey}), bus_mark_text(me_));
    EXPECT_GT(ttl_ms(), 0);
  }
  EXPECT_EQ(warned(), std::vector<std::string>{bus_mark_taken_back_message()});
  EXPECT_TRUE(taken().empty());
}

// Another root's launcher holds the bus (this one's mark was lost while
// the bus was away): its mark stays, and this agent stops. Before, the
// renewal only warned that two agents shared the bus, and both ran on.
TEST_F(BusMarkRenewal, AnotherAgentsMarkIsLeftAndStopsThisAgent) {
  for (const BusMark& holder : {other_, BusMark{kUnreadablePid, "/srv/agent-d"}}) {
    SCOPED_TRACE(bus_mark_text(holder));
    server_.command({"SET", kBusMarkKey, bus_mark_text(holder), "EX", "30"});
    const std::size_t before = taken().size();
    ASSERT_TRUE(steps_.renew(false));  // the renewal ends: no next pause
    ASSERT_TRUE(TestSupport::wait_for([&] { return taken().size() > before; }, 30s));
    EXPECT_EQ(server_.command({"GET", kBusMarkKey}), bus_mark_text(holder));
    const MarkHolder kind = holder.pid == kLivePid ? MarkHolder::Agent : MarkHolder::Unproven;
    EXPECT_EQ(taken().back(), bus_taken_message("5005", holder, kind));
    EXPECT_TRUE(warned().empty());
    // Once ended, the renewal is begun again for the next holder.
    keeper_.release();
    keeper_.keep(client_, me_, "5005", fake_proof, steps_,
                 BusMarkEvents{[this](const std::string& l) { record(warned_, l); },
                               [this](const std::string& l) { record(taken_, l); }});
  }
}

}  // namespace
}  // namespace launcher
