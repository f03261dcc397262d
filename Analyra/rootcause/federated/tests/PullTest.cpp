// The pull mode's handling of groups and records beyond the ordinary
// cases (which AnalyraToolModesTest runs as processes): where it ends, what
// it skips or refuses, and the pairs it leaves apart.
#include <gtest/gtest.h>

#include <sstream>

#include "rootcause/federated/Pull.h"
#include "rootcause/tests/HostileStats.h"
#include "support/CloudServer.h"
#include "support/ManualClock.h"
#include "support/RootCauseStore.h"
#include "support/TempDir.h"

namespace {

using namespace Analyra::federated;
using namespace std::chrono_literals;
using Server = TestSupport::CloudServer;
using TestSupport::StoredType;
using TestSupport::Table;
using Types = std::vector<std::string>;
namespace fs = std::filesystem;

// A stored type with one statistics row of mean 0.5 and deviation 0.1 for each signature channel.
// A `verified` of "0" marks a type that exists only here, which a pull keeps even when the cloud
// does not list it. With "1" the type goes once a list comes without it.
StoredType type(const std::string& id, const Table& sig, int waves, const std::string& verified = "0") {
  StoredType t;
  t.id = id;
  t.sig = sig;
  t.stats = Table(sig.size(), {0.5f, 0.1f});
  t.waves = waves;
  t.verified = verified;
  return t;
}

// `cloudID` is the group times 10000 plus the type, so 10003 is type 3 of group 1. The statistics
// are {2, 1} here and {0.5, 0.1} in `type`, so a test can tell from the stored file which side a
// table came from.
std::string record(int cloudID, const Table& sig, int waves, const std::string& name = "Cloud") {
  const std::string id = std::to_string(cloudID);
  return TestSupport::cloudRecord(id, "pt-" + id, TestSupport::encodedTable(sig),
                                  TestSupport::encodedTable(Table(sig.size(), {2, 1})), std::to_string(waves), name);
}

Server::Reply okReply(std::string body) { return {200, std::move(body), {}, false}; }

// Runs real pulls against a local cloud server and a temporary store. The manual clock is both the
// client's time and the pull's sleeper, so pauses are recorded in it and can be checked
// afterwards.
class Pull : public ::testing::Test {
 protected:
  // Replaces the whole configuration. Each group gets a single channel that bears its own number,
  // so a sound signature has exactly one row; {{1, 3}} gives group 1, channel 1 and a cluster
  // limit of 3.
  void groups(std::vector<std::pair<int, int>> idAndLimit) {
    config.Health_groups.clear();
    config.Channels.clear();
    for (auto [id, limit] : idAndLimit) {
      Configuration::HealthGroup g;
      g.GroupID = id;
      g.RootCause.Enabled = true;
      g.RootCause.ClusterLimit = limit;
      config.Health_groups.push_back(g);
      Configuration::Channel c;
      c.ChanId = id;
      c.Group = id;
      config.Channels.push_back(c);
    }
  }
  // Writes over types of the same ID and leaves the others in place, so a test that stores twice
  // must remove by itself what should be gone.
  void store(int g, const std::vector<StoredType>& types) {
    for (const auto& t : types) TestSupport::writeStoredType(dir.path(), g, t);
  }
  // For pulls that must succeed. A failed ASSERT leaves only this helper and not the test that
  // called it, so the checks after it still run.
  void pull(bool merge, bool post = false) {
    auto st = pullGives(merge, post);
    ASSERT_TRUE(st.ok()) << st.error().text;
  }
  // Builds a new client for each call, so no client state passes from one pull to the next. It
  // returns the status unchecked, for the tests that expect a fault.
  Support::Status pullGives(bool merge, bool post = false) {
    ClientSettings s;
    s.baseURL = server.baseURL();
    s.USERNAME = "u";
    s.PASSWORD = "p";
    s.APIkey = "k";
    s.http.caFile = server.caFile().string();
    Client client(s, Support::CurlLibrary::process(), clock, clock, out);
    PullSettings p;
    p.root = dir.path();
    p.config = &config;
    p.sleeper = &clock;
    ::testing::internal::CaptureStdout();
    // Nothing may return between the start of the capture and its end: googletest allows one
    // stdout capture at a time, and the next pull would abort. `log` holds the text of the latest
    // pull only.
    auto st = TessaryPullFromCloud(merge, post, client, p);
    log = ::testing::internal::GetCapturedStdout();
    return st;
  }
  Types types(int g) const { return TestSupport::storedTypes(dir.path(), g); }
  std::vector<std::string> meta(int g, const std::string& id) const { return TestSupport::storedMeta(dir.path(), g, id); }

  TestSupport::TempDir dir{"qvx-pull"};
  Server server;
  TestSupport::ManualClock clock;
  std::ostringstream out;
  Analyra::Config config;
  std::string log;
};

TEST_F(Pull, AFailedListingEndsTheModeAtItsGroupAndDeletesNothing) {
  // A 500, and a reply that stays null through every retry: no list, so no
  // verified type is taken for one the cloud dropped.
  for (const auto& replies : {std::vector<Server::Reply>{{500, "", {}, false}}, std::vector<Server::Reply>(31, okReply("null"))}) {
    groups({{1, 5}, {2, 5}});
    // Type 3 is verified, so an empty list would delete it. That it survives shows that a missing
    // list is not read as an empty one.
    store(1, {type("0", {{0}}, 5), type("3", {{3}}, 5, "1")});
    store(2, {type("0", {{0}}, 5), type("3", {{3}}, 5, "1")});
    // The server's record of requests grows over both rounds, so each round counts from here.
    const std::size_t before = server.requests(Server::kListPath).size();
    server.script(Server::kListPath, replies);
    auto st = pullGives(false);
    ASSERT_FALSE(st.ok()) << "a pull without a list is not done";
    EXPECT_EQ(st.error().text, "TSY PULL: group 1: no list came from the cloud; the pull ends here");
    // One request for the 500, which is not tried again, and 31 for the nulls, the first and 30
    // retries. A request for group 2 would make the count one higher.
    EXPECT_EQ(server.requests(Server::kListPath).size() - before, replies.size());
    EXPECT_EQ(types(1), (Types{"3", "Normal"}));
    EXPECT_EQ(types(2), (Types{"3", "Normal"}));
  }
}

TEST_F(Pull, AGroupTheLoaderRefusesIsSkippedAndTheNextOneGoesOn) {
  groups({{1, 5}, {2, 5}});
  store(1, {type("3", {{3}}, 5)});  // no Normal type
  store(2, {type("0", {{0}}, 5), type("3", {{3}}, 5, "1")});
  pull(false);
  EXPECT_EQ(server.requests(Server::kListPath).size(), 2u);
  EXPECT_NE(log.find("TSY PULL: group 1 skipped: "), std::string::npos) << log;
  // Group 2: its verified type is not listed any more.
  EXPECT_EQ(types(2), (Types{"Normal"}));
  // Two pauses of a second, although one of the two groups was skipped.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 1s}));
}

TEST_F(Pull, WithoutMergeAListBeyondTheClusterLimitIsRefusedNotCut) {
  // Limit 3: room for two types; the cloud's two plus the local-only one
  // make three.
  groups({{1, 3}});
  // Type 5 is unverified, so its absence from the list does not free its place. The Normal type
  // takes one place of the limit: 3 - 1 = 2.
  store(1, {type("0", {{0}}, 5), type("5", {{5}}, 5, "0")});
  server.fallback(Server::kListPath, okReply(TestSupport::listReply({record(10003, {{3}}, 5), record(10004, {{4}}, 5)})));
  pull(false);
  // Neither 3 nor 4 is written, though one of them would have fitted beside 5.
  EXPECT_EQ(types(1), (Types{"5", "Normal"}));
  EXPECT_NE(log.find("TSY PULL: group 1 refused: 3 types where the cluster limit of 3 leaves room for 2"),
            std::string::npos)
      << log;
}

TEST_F(Pull, ARefusedGroupKeepsEveryFolderAndARepeatedCloudIDCountsOnce) {
  // Limit 3: room for two types. The cloud's 3 and 4 and the local-only 5
  // make three: refused, and type 6, verified and no longer listed, is
  // still there, as the message says.
  groups({{1, 3}});
  store(1, {type("0", {{0}}, 5), type("5", {{5}}, 5, "0"), type("6", {{6}}, 5, "1")});
  server.fallback(Server::kListPath, okReply(TestSupport::listReply({record(10003, {{3}}, 5), record(10004, {{4}}, 5)})));
  pull(false);
  EXPECT_NE(log.find("TSY PULL: group 1 refused: 3 types where the cluster limit of 3 leaves room for 2; nothing is "
                     "written for it"),
            std::string::npos)
      << log;
  // Type 6 would go in an accepted pull. The refusal therefore has to be decided before anything
  // is deleted.
  EXPECT_EQ(types(1), (Types{"5", "6", "Normal"}));

  // The cloud's 3 twice and 4: two types, which fit once 5 is the cloud's.
  store(1, {type("5", {{5}}, 5, "1")});
  // The first pull left type 6 in place, and the store call above does not remove it.
  fs::remove_all(TestSupport::typeFolder(dir.path(), 1, "6"));
  // The second 10003 carries a 9 for its signature, so the stored table shows which of the two was
  // taken.
  server.fallback(Server::kListPath, okReply(TestSupport::listReply({record(10003, {{3}}, 5), record(10003, {{9}}, 5),
                                                                record(10004, {{4}}, 5)})));
  pull(false);
  EXPECT_EQ(log.find("refused"), std::string::npos) << log;
  EXPECT_NE(log.find("cloud type 3 left out: an earlier cloud type of the list has its ID"), std::string::npos) << log;
  // Type 5 is verified now and not listed, so it is removed and no longer counts; 3 and 4 fill the
  // two places.
  EXPECT_EQ(types(1), (Types{"3", "4", "Normal"}));
  EXPECT_EQ(TestSupport::storedTable(dir.path(), 1, "3", "signature.csv"), (Table{{3}}));
}

TEST_F(Pull, MergeAndPostMarksVerifiedOnlyWhatTheCloudTookAndAFailedPostIsAFault) {
  for (int status : {500, 200}) {
    SCOPED_TRACE(status);
    // Without this the second round would start from the merged counts and marks of the first.
    fs::remove_all(dir.path() / "data/roots");
    groups({{1, 5}, {2, 5}});
    for (int g : {1, 2}) store(g, {type("0", {{0}}, 5), type("3", {{1, 2}}, 25, "1"), type("4", {{4, 4}}, 3, "0")});
    // Both groups get the same reply, and each takes only the record whose ID falls in its own
    // range.
    server.fallback(Server::kListPath, okReply(TestSupport::listReply({record(10003, {{3, 4}}, 5), record(20003, {{3, 4}}, 5)})));
    server.fallback(Server::kAddUpdatePath, {status, "", {}, false});
    auto st = pullGives(true, true);
    EXPECT_EQ(st.ok(), status == 200);
    if (!st.ok()) {
      // One fault names both groups: unlike a failed listing, a failed post in group 1 does not
      // keep group 2 from its turn.
      EXPECT_EQ(st.error().text, "TSY PULL: the cloud did not take the posted types of group 1, 2; they stay unverified");
    }
    for (int g : {1, 2}) {
      // Merged and written either way (25 local waves against an immature 5).
      EXPECT_EQ(meta(g, "3")[1], "30") << g;
      // Type 4 exists only here and starts at "0", so its mark can change only through the post.
      EXPECT_EQ(meta(g, "4")[4], status == 200 ? "1" : "0") << g;
    }
  }
}

TEST_F(Pull, AMalformedCloudRecordKeepsItsLocalTypeAndIsNotMerged) {
  groups({{1, 5}});
  store(1, {type("0", {{0}}, 5), type("3", {{3}}, 5, "1"), type("4", {{4}}, 5, "1")});
  // 10003 has two channels for a group of one: dropped, but still listed.
  server.fallback(Server::kListPath, okReply(TestSupport::listReply({record(10003, {{9}, {9}}, 5), record(10004, {{8}}, 5)})));
  pull(false);
  EXPECT_EQ(types(1), (Types{"3", "4", "Normal"}));
  EXPECT_EQ(TestSupport::storedTable(dir.path(), 1, "3", "signature.csv"), (Table{{3}}));
  // The sound record next to the malformed one is still applied.
  EXPECT_EQ(TestSupport::storedTable(dir.path(), 1, "4", "signature.csv"), (Table{{8}}));
  EXPECT_NE(log.find("cloud type 3 left out"), std::string::npos) << log;

  // Sound, 10003 would replace type 3, or with -m merge into it.
  for (const auto& h : RootCauseTest::kHostileStats) {
    for (bool merge : {false, true}) {
      SCOPED_TRACE(std::string(h.name) + (merge ? ", merged" : ""));
      // Type 4 of the round before must go as well, so that finding it below proves that this pull
      // wrote it.
      fs::remove_all(dir.path() / "data");
      store(1, {type("0", {{0}}, 5), type("3", {{3}}, 5, "1")});
      const std::string hostile = TestSupport::cloudRecord("10003", "pt-10003", TestSupport::encodedTable({{3}}),
                                                           TestSupport::encodedTable({{h.mean, h.deviation}}), "20");
      server.fallback(Server::kListPath, okReply(TestSupport::listReply({hostile, record(10004, {{8}}, 5)})));
      pull(merge);
      EXPECT_EQ(types(1), (Types{"3", "4", "Normal"}));
      // These are the local values. A replacement or a merge with the hostile row would have
      // changed them.
      EXPECT_EQ(TestSupport::storedTable(dir.path(), 1, "3", "stats.csv"), (Table{{0.5f, 0.1f}}));
      EXPECT_NE(log.find(std::string("record 10003 left out: ") + h.says), std::string::npos) << log;
    }
  }
}

TEST_F(Pull, MergeLeavesSignaturesOfUnequalLengthsApartAndZeroCountsTakeTheOtherSide) {
  groups({{1, 5}});
  // Type 3 has three samples against the cloud's two, so the pair cannot be averaged. Type 4 has
  // equal lengths but a local count of 0, so all the weight lies with the cloud's 25 waves.
  store(1, {type("0", {{0}}, 5), type("3", {{1, 1, 1}}, 25, "1"), type("4", {{1, 1}}, 0, "1")});
  server.fallback(Server::kListPath,
                  okReply(TestSupport::listReply({record(10003, {{8, 8}}, 10, "Three"), record(10004, {{6, 6}}, 25, "Four")})));
  pull(true);
  EXPECT_NE(log.find("type 3 has signatures of unequal lengths here and in the cloud; both kept, not merged"),
            std::string::npos)
      << log;
  EXPECT_EQ(TestSupport::storedTable(dir.path(), 1, "3", "signature.csv"), (Table{{1, 1, 1}}));
  // A merge would have made this 25 + 10 = 35.
  EXPECT_EQ(meta(1, "3")[1], "25");
  // The name still comes from the cloud, even where the tables are kept apart.
  EXPECT_EQ(meta(1, "3")[2], "Three");
  // A local count of 0: the cloud's signature and statistics as they are.
  EXPECT_EQ(TestSupport::storedTable(dir.path(), 1, "4", "signature.csv"), (Table{{6, 6}}));
  EXPECT_EQ(TestSupport::storedTable(dir.path(), 1, "4", "stats.csv"), (Table{{2, 1}}));
  EXPECT_EQ(meta(1, "4")[1], "25");
}

}  // namespace
