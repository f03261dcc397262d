// The pull mode's handling of groups and records beyond the ordinary
// cases (which AnalyraToolModesTest runs as processes): where it ends, what
// it skips or refuses, and the pairs it leaves apart.
#include <gtest/gtest.h>

#include <sstream>

#include "rootcause/federated/Pull.h"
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

StoredType type(const std::string& id, const Table& sig, int waves, const std::string& verified = "0") {
  StoredType t;
  t.id = id;
  t.sig = sig;
  t.stats = Table(sig.size(), {0.5f, 0.1f});
  t.waves = waves;
  t.verified = verified;
  return t;
}

std::string record(int cloudID, const Table& sig, int waves, const std::string& name = "Cloud") {
  const std::string id = std::to_string(cloudID);
  return TestSupport::cloudRecord(id, "pt-" + id, TestSupport::encodedTable(sig),
                                  TestSupport::encodedTable(Table(sig.size(), {2, 1})), std::to_string(waves), name);
}

Server::Reply ok(std::string body) { return {200, std::move(body), {}, false}; }

class Pull : public ::testing::Test {
 protected:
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
  void store(int g, const std::vector<StoredType>& types) {
    for (const auto& t : types) TestSupport::writeStoredType(dir.path(), g, t);
  }
  void pull(bool merge, bool post = false) {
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
    auto st = TessaryPullFromCloud(merge, post, client, p);
    log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st.ok()) << st.error().text;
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
  for (const auto& replies : {std::vector<Server::Reply>{{500, "", {}, false}}, std::vector<Server::Reply>(31, ok("null"))}) {
    groups({{1, 5}, {2, 5}});
    store(1, {type("0", {{0}}, 5), type("3", {{3}}, 5, "1")});
    store(2, {type("0", {{0}}, 5), type("3", {{3}}, 5, "1")});
    const std::size_t before = server.requests(Server::kListPath).size();
    server.script(Server::kListPath, replies);
    pull(false);
    EXPECT_EQ(server.requests(Server::kListPath).size() - before, replies.size());
    EXPECT_EQ(types(1), (Types{"3", "Normal"}));
    EXPECT_EQ(types(2), (Types{"3", "Normal"}));
    EXPECT_NE(log.find("TSY PULL: group 1: no list came from the cloud; the pull ends here"), std::string::npos) << log;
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
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 1s}));
}

TEST_F(Pull, WithoutMergeAListBeyondTheClusterLimitIsRefusedNotCut) {
  // Limit 3: room for two types; the cloud's two plus the local-only one
  // make three.
  groups({{1, 3}});
  store(1, {type("0", {{0}}, 5), type("5", {{5}}, 5, "0")});
  server.fallback(Server::kListPath, ok(TestSupport::listReply({record(10003, {{3}}, 5), record(10004, {{4}}, 5)})));
  pull(false);
  EXPECT_EQ(types(1), (Types{"5", "Normal"}));
  EXPECT_NE(log.find("TSY PULL: group 1 refused: 3 types where the cluster limit of 3 leaves room for 2"),
            std::string::npos)
      << log;
}

TEST_F(Pull, AMalformedCloudRecordKeepsItsLocalTypeAndIsNotMerged) {
  groups({{1, 5}});
  store(1, {type("0", {{0}}, 5), type("3", {{3}}, 5, "1"), type("4", {{4}}, 5, "1")});
  // 10003 has two channels for a group of one: dropped, but still listed.
  server.fallback(Server::kListPath, ok(TestSupport::listReply({record(10003, {{9}, {9}}, 5), record(10004, {{8}}, 5)})));
  pull(false);
  EXPECT_EQ(types(1), (Types{"3", "4", "Normal"}));
  EXPECT_EQ(TestSupport::storedTable(dir.path(), 1, "3", "signature.csv"), (Table{{3}}));
  EXPECT_EQ(TestSupport::storedTable(dir.path(), 1, "4", "signature.csv"), (Table{{8}}));
  EXPECT_NE(log.find("cloud type 3 left out"), std::string::npos) << log;
}

TEST_F(Pull, MergeLeavesSignaturesOfUnequalLengthsApartAndZeroCountsTakeTheOtherSide) {
  groups({{1, 5}});
  store(1, {type("0", {{0}}, 5), type("3", {{1, 1, 1}}, 25, "1"), type("4", {{1, 1}}, 0, "1")});
  server.fallback(Server::kListPath,
                  ok(TestSupport::listReply({record(10003, {{8, 8}}, 10, "Three"), record(10004, {{6, 6}}, 25, "Four")})));
  pull(true);
  EXPECT_NE(log.find("type 3 has signatures of unequal lengths here and in the cloud; both kept, not merged"),
            std::string::npos)
      << log;
  EXPECT_EQ(TestSupport::storedTable(dir.path(), 1, "3", "signature.csv"), (Table{{1, 1, 1}}));
  EXPECT_EQ(meta(1, "3")[1], "25");
  EXPECT_EQ(meta(1, "3")[2], "Three");
  // A local count of 0: the cloud's signature and statistics as they are.
  EXPECT_EQ(TestSupport::storedTable(dir.path(), 1, "4", "signature.csv"), (Table{{6, 6}}));
  EXPECT_EQ(TestSupport::storedTable(dir.path(), 1, "4", "stats.csv"), (Table{{2, 1}}));
  EXPECT_EQ(meta(1, "4")[1], "25");
}

}  // namespace
