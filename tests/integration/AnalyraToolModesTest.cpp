// The installed analytics program's tool modes against a fixture store and
// the HTTPS stand-in of the cloud service, whose certificate the program
// verifies through its CA-file setting: bounds, delete, the pull cases
// (without and with merge, with post), post and the DTW comparison files.
// No run prints or logs the API key, the password or the token, and a run
// that never calls the cloud never opens libcurl.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/CloudServer.h"
#include "support/ProgramRunner.h"
#include "support/RootCauseStore.h"
#include "support/TempDir.h"

// Named as the file: the helpers of every file are file-local, under one
// name in each (kApiKey, config()), and a unity batch holds several files.
namespace analyra_tool_modes_scenario {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using TestSupport::CloudServer;
using TestSupport::StoredType;
using TestSupport::Table;
using json = nlohmann::json;

// Test-only values. They are distinctive enough that run() can search all output for them without
// a chance match, so do not shorten them to common words.
constexpr const char* kApiKey = "tool-api-key-77";
constexpr const char* kPassword = "tool-pw-s3cret";

// The tests fill this by position, so the field order matters: {1} gives group 1 with the
// defaults, {1, 5} gives group 1 with cluster limit 5.
struct GroupConfig {
  int id;
  // The Normal type counts towards this limit: a limit of 3 holds Normal and two further types.
  int clusterLimit = 10;
  bool enabled = true;
};

// Builds one health group and one channel for each entry. Channel IDs count up from 1 whatever the
// group IDs are: group 3 alone gets ChanId 1, named "c3" and tied to Group 3. The separating comma
// depends on whether the text so far is empty, so the first entry gets none and an empty list
// gives empty arrays.
std::string config(const std::vector<GroupConfig>& groups) {
  std::string hg, ch;
  int chan = 1;
  for (const auto& g : groups) {
    hg += std::string(hg.empty() ? "" : ",") + R"({"GroupID":)" + std::to_string(g.id) +
          R"(,"Hysteresis":4,"Hysteresis2":5,"Intensity":1,"Memory":0.9,"Noise":0.005,"Aging":0.1,"DTNM":90,)" +
          R"("Advanced":{"RL":365,"PdM":1,"K":0},"RootCause":{"Enabled":)" + (g.enabled ? "true" : "false") +
          R"(,"ClusterLimit":)" + std::to_string(g.clusterLimit) + "}}";
    ch += std::string(ch.empty() ? "" : ",") + R"({"ChanId":)" + std::to_string(chan++) + R"(,"ChanName":"c)" +
          std::to_string(g.id) + R"(","Group":)" + std::to_string(g.id) +
          R"(,"AILocation":"127.0.0.1:5005","InputLocation":"127.0.0.1:5005"})";
  }
  return R"({"General":{"APIkey":")" + std::string(kApiKey) +
         R"("},"AI_general":{"AiFeedRate":1000,"SplitCounter":5,"HealthScoreDelay":0},"Health_groups":[)" + hg +
         R"(],"Channels":[)" + ch + "]}";
}

// ID "0" is the normal type, whose folder is listed as "Normal". The default verified "0" marks a
// type the cloud has not taken yet; this matters because a pull or a delete drops a verified type
// that the cloud no longer lists, but keeps an unverified one.
StoredType type(const std::string& id, const Table& sig, int waves, const std::string& verified = "0",
                const Table& stats = {{0.5f, 0.1f}}) {
  StoredType t;
  t.id = id;
  t.sig = sig;
  t.stats = stats;
  t.waves = waves;
  t.verified = verified;
  return t;
}

// A cloud ID is the group times 10000 plus the local type ID, so 30007 is type 7 of group 3. An
// empty name is replaced by "Cloud <id>" and the steps are always "steps <id>"; a test that needs
// an empty steps text has to call TestSupport::cloudRecord itself.
std::string record(int cloudID, const Table& sig, int waves, const std::string& name = "",
                   const Table& stats = {{0.5f, 0.1f}}) {
  const std::string id = std::to_string(cloudID);
  return TestSupport::cloudRecord(id, "pt-" + id, TestSupport::encodedTable(sig), TestSupport::encodedTable(stats),
                                  std::to_string(waves), name.empty() ? "Cloud " + id : name, "steps " + id);
}

CloudServer::Reply ok(std::string body) { return {200, std::move(body), {}, false}; }

struct Outcome {
  // Stays -1 when the program does not end within the wait of run(), so a hang matches none of the
  // expected statuses.
  int status = -1;
  std::string out, err, log;
};

// Each test writes a configuration with groups(), fills the store with store(), prepares the
// cloud's replies, and then starts the real program with run(). GoogleTest makes a new fixture for
// each test, so the folder and the cloud's request list last across several run() calls of one
// test but not beyond it.
class ToolModes : public ::testing::Test {
 protected:
  // Must come before run(): the program reads this configuration from its working folder and
  // writes its logs below data/logs.
  void groups(const std::vector<GroupConfig>& g) {
    dir.write("config/config.json", config(g));
    fs::create_directories(dir.path() / "data/logs");
  }
  // Writes the given types and removes no others. A test that needs a fresh store within a loop
  // deletes data/roots first.
  void store(int group, const std::vector<StoredType>& types) {
    for (const auto& t : types) TestSupport::writeStoredType(dir.path(), group, t);
  }

  Outcome run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    TestSupport::ProgramRunner::Options o;
    o.args = std::move(args);
    o.cwd = dir.path();
    o.set_env = {{"ANALYRA_CLOUD_PROD_BASE_URL", cloud.baseURL()},
                 {"ANALYRA_CLOUD_PROD_USERNAME", "tool-user"},
                 {"ANALYRA_CLOUD_PROD_PASSWORD", kPassword},
                 {"ANALYRA_CLOUD_CA_FILE", cloud.caFile().string()}};
    for (auto& e : env) o.set_env.push_back(std::move(e));
    // These are taken out of the inherited environment so that settings of the calling shell
    // cannot change a result. ANALYRA_CLOUD_CALL_TIMEOUT is listed although one test sets it
    // through env, so a value that is set has to win over its removal here.
    o.unset_env = {"RC_API_ENV", "ANALYRA_CLOUD_STG_ACTIVATION_URL", "ANALYRA_VELMORA_ACTIVATION_URL",
                   "ANALYRA_CLOUD_CONNECT_TIMEOUT", "ANALYRA_CLOUD_LOW_SPEED_LIMIT", "ANALYRA_CLOUD_LOW_SPEED_TIME",
                   "ANALYRA_CLOUD_CALL_TIMEOUT",
                   "api_key", "QVX_API_KEY"};
    TestSupport::ProgramRunner p(std::string(QVX_BINARY_DIR) + "/lib/Analyra", o);
    Outcome r;
    auto st = p.wait_exit(180s);
    r.status = st ? TestSupport::exit_code(*st) : -1;
    r.out = p.output();
    r.err = p.errors();
    std::error_code ec;
    // With the error code, a log folder that cannot be opened gives an empty log instead of an
    // exception. The files are joined in directory order, which is unspecified, so tests may
    // search the log for a text but not rely on the order across files.
    for (const auto& f : fs::directory_iterator(dir.path() / "data/logs", ec)) {
      std::ifstream in(f.path(), std::ios::binary);
      r.log += std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Checked here so that every run of every test covers it. It is an EXPECT, so the outcome is
    // still returned and the test's own checks still report.
    for (const std::string& secret : {std::string(kApiKey), std::string(kPassword), std::string(CloudServer::kToken)})
      EXPECT_EQ((r.out + r.err + r.log).find(secret), std::string::npos) << "printed or logged " << secret;
    return r;
  }

  fs::path root() const { return dir.path(); }
  // The IDs come sorted as text, not as numbers: "10" stands before "9", and "Normal" after the
  // digits. Expected lists must be written in that order.
  std::vector<std::string> types(int g) const { return TestSupport::storedTypes(root(), g); }
  // The tests read the row by position: 0 is the ID, 1 the waves, 2 the name, 3 the steps, 4 the
  // verified mark and 6 the coefficient.
  std::vector<std::string> meta(int g, const std::string& id) const { return TestSupport::storedMeta(root(), g, id); }
  Table table(int g, const std::string& id, const std::string& file) const {
    return TestSupport::storedTable(root(), g, id, file);
  }

  TestSupport::TempDir dir{"qvx-tools"};
  CloudServer cloud;
};

using Types = std::vector<std::string>;

TEST_F(ToolModes, BoundsOfATypeTakeTheCoefficientOfItsOwnMetaRow) {
  groups({{2}});
  // store() writes a meta.csv of its own for each type, so the row with coefficient 0.5 has to be
  // written after it.
  store(2, {type("0", {{1, 2}}, 5), type("1", {{0, 0}}, 5), type("3", {{5, 6}}, 5, "0", {{1, 0.5f}})});
  // The gap: type 3 stands at position 2 (there is no row 3); its own row's
  // coefficient is 0.5: w = 1 + 3 (0.5 * 0.5).
  dir.write("data/roots/2/types/3/meta.csv", "3,5,Type 3,,0,0,0.5\n");
  // The first line is signature plus w, the second signature minus w. Type 0 with coefficient 1
  // has w = 0.5 + 3 * 0.1 = 0.8, so 1 and 2 give 1.8 and 2.8 above, 0.2 and 1.2 below. Type 3 has
  // w = 1.75, so 5 gives 6.75 and 3.25. "0" and "Normal" name the same type.
  const struct {
    const char* arg;
    const char* lines;
  } cases[] = {{"2-0", "1.800000,2.800000\n0.200000,1.200000\n"},
               {"2-Normal", "1.800000,2.800000\n0.200000,1.200000\n"},
               {"2-3", "6.750000,7.750000\n3.250000,4.250000\n"}};
  for (const auto& c : cases) {
    Outcome r = run({"-bounds", c.arg});
    EXPECT_EQ(r.status, 0) << c.arg << r.err;
    EXPECT_EQ(r.out, c.lines) << c.arg;
  }
  // A well-formed argument for a type that is not stored is a failure of the run that names the
  // file, unlike the malformed arguments below, which end with status 2 and the usage text.
  Outcome missing = run({"-bounds", "2-7"});
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.out.find("types/7/signature.csv"), std::string::npos) << missing.out;
  // A folder without its meta.csv (a write cut short), then a short meta row.
  store(2, {type("5", {{5, 6}}, 5)});
  // Signature and stats remain, so only the lookup of the meta row can fail here.
  fs::remove(TestSupport::typeFolder(root(), 2, "5") / "meta.csv");
  for (auto [arg, text] : {std::pair{"2-5", "group 2 has no meta row of type 5"},
                           {"2-6", "the meta row of type 6 has fewer than seven columns"}}) {
    if (std::string(arg) == "2-6") {
      // Type 6 is stored only in its own pass. The row written over its meta.csv has six columns,
      // so the seventh, the coefficient, is absent and must be reported rather than read.
      store(2, {type("6", {{5, 6}}, 5)});
      dir.write("data/roots/2/types/6/meta.csv", "6,5,Type 6,,0,0\n");
    }
    Outcome r = run({"-bounds", arg});
    EXPECT_EQ(r.status, 1) << arg;
    EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
  }
  for (const char* bad : {"2", "2-x", "x-1", "2-../../x"}) {
    Outcome r = run({"-bounds", bad});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find("Usage of"), std::string::npos) << r.err;
  }
  // Covers every run above: bounds works from the local store alone, whether it succeeds or fails.
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(ToolModes, DeleteRemovesTheTypeInTheCloudAndInTheStore) {
  groups({{3}});
  // Type 4 is unverified while 7, 8 and 9 are verified, and the cloud lists only 7 and 8. Deleting
  // 7 therefore also drops 9, but leaves 4, which the cloud cannot be expected to list.
  store(3, {type("0", {{0}}, 5), type("4", {{4}}, 2), type("7", {{7}}, 9, "1"), type("8", {{8}}, 9, "1"),
            type("9", {{9}}, 9, "1")});
  // "3-../../x" would lead from data/roots/3/types to data/roots/x. This file shows at the end
  // that nothing there was touched.
  dir.write("data/roots/x/keep", "keep");
  cloud.fallback(CloudServer::kListPath, ok(TestSupport::listReply({record(30007, {{7}}, 9), record(30008, {{8}}, 9)})));

  Outcome r = run({"-delete", "3-7"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto deletes = cloud.requests(CloudServer::kDeletePath);
  // An ASSERT, because the lines below index the first request and must not run on an empty list.
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].body, R"({"rootID":"pt-30007"})");
  EXPECT_EQ(deletes[0].header("guid"), "hash-1");
  EXPECT_EQ(deletes[0].header("profileKey"), kApiKey);
  EXPECT_NE(r.out.find("rootIDArray [pt-30007]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("deletePacket"), std::string::npos);
  EXPECT_NE(r.log.find("local packet: DeleteRC Main: Pre Check For Delete: "), std::string::npos);
  EXPECT_NE(r.log.find("cloud packet: DeleteRC Main: Pre Check For Delete: "), std::string::npos);
  // 9 was verified and the cloud no longer lists it.
  EXPECT_EQ(types(3), (Types{"4", "8", "Normal"}));

  // Never posted: no PTID, nothing asked of the cloud; the folder goes.
  Outcome never = run({"-delete", "3-4"});
  EXPECT_EQ(never.status, 0);
  // The count covers the whole test, so it is still 1 from the delete of type 7: this run added
  // none.
  EXPECT_EQ(cloud.requests(CloudServer::kDeletePath).size(), 1u);
  EXPECT_EQ(types(3), (Types{"8", "Normal"}));

  // Neither an ID that is no longer stored nor a malformed one may cause a call, so the total
  // taken here must stand unchanged after both runs. The unknown ID still ends with status 0; only
  // the malformed one is a usage error.
  const std::size_t asked = cloud.requests().size();
  Outcome missing = run({"-delete", "3-7"});
  EXPECT_EQ(missing.status, 0);
  EXPECT_NE(missing.out.find("Could not find the specified ID or no rootcause group enabled in config:  ID = 3-7"),
            std::string::npos)
      << missing.out;
  Outcome escape = run({"-delete", "3-../../x"});
  EXPECT_EQ(escape.status, 2);
  EXPECT_NE(escape.err.find("Usage of"), std::string::npos);
  EXPECT_EQ(cloud.requests().size(), asked);
  EXPECT_EQ(types(3), (Types{"8", "Normal"}));
  EXPECT_EQ(dir.read("data/roots/x/keep"), "keep");
}

TEST_F(ToolModes, ADeleteTheCloudDidNotDoKeepsTheTypeAndEndsWithStatusOne) {
  // A listing answered 500 brings no list, so the cloud may still hold the
  // type; a delete answered 500 leaves it there. Deleted here, the type
  // would come back with the next synchronisation.
  struct Case {
    const char* name;
    const char* path;
    const char* says;
  } cases[] = {{"the listing fails", CloudServer::kListPath, "no list came from the cloud, so it may still hold type 30007"},
               {"the delete fails", CloudServer::kDeletePath, "the cloud did not delete type 30007 and still holds it"}};
  groups({{3}});
  store(3, {type("0", {{0}}, 5), type("7", {{7}}, 9, "1")});
  // The fallback answers whatever no scripted reply covers. In the second case the listing thus
  // succeeds and the run gets as far as the delete that fails.
  cloud.fallback(CloudServer::kListPath, ok(TestSupport::listReply({record(30007, {{7}}, 9)})));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted 500 serves one request and is then used up, so the last run of the test, with
    // nothing scripted, gets through and removes the type.
    cloud.script(c.path, {{500, "", {}, false}});
    Outcome r = run({"-delete", "3-7"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("type 7 of group 3 is kept here"), std::string::npos) << r.out;
    EXPECT_EQ(types(3), (Types{"7", "Normal"}));
  }
  Outcome done = run({"-delete", "3-7"});
  EXPECT_EQ(done.status, 0) << done.out;
  EXPECT_EQ(types(3), (Types{"Normal"}));
}

TEST_F(ToolModes, APullWithoutAListEndsWithStatusOneAndChangesNothing) {
  // Answered 500, and a record without its "ID" (read through a checked
  // lookup: no list, never a read beyond the record).
  groups({{1}});
  // Type 3 is verified on purpose: if a failed listing were taken for an empty one, the pull would
  // drop it as no longer listed.
  store(1, {type("0", {{0}}, 5), type("3", {{1, 2}}, 10, "1")});
  for (const CloudServer::Reply& reply :
       {CloudServer::Reply{500, "", {}, false}, ok(R"({"HashID":"h","Data":[{"PTID":"p"}]})")}) {
    cloud.script(CloudServer::kListPath, {reply});
    Outcome r = run({"-pull"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("TSY PULL: group 1: no list came from the cloud; the pull ends here"), std::string::npos)
        << r.out;
    EXPECT_EQ(types(1), (Types{"3", "Normal"}));
  }
}

TEST_F(ToolModes, ACallHasAnOverallTimeLimit) {
  // One byte every 0.9 s never trips the low-speed limit; the call's own
  // limit of 2 s ends it.
  groups({{1}});
  store(1, {type("0", {{0}}, 5)});
  // The body has 27 bytes with its trailing spaces, so at 0.9 s each it would take about 24 s.
  // That is beyond the 20 s checked below, so a run that waited for the whole reply would fail the
  // test.
  CloudServer::Reply drip = ok(R"({"HashID":"h","Data":[]}   )");
  drip.drip = std::chrono::milliseconds(900);
  cloud.script(CloudServer::kListPath, {drip});
  const auto started = std::chrono::steady_clock::now();
  Outcome r = run({"-pull"}, {{"ANALYRA_CLOUD_CALL_TIMEOUT", "2"}, {"ANALYRA_CLOUD_LOW_SPEED_TIME", "3"}});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_NE(r.out.find("no list came from the cloud"), std::string::npos) << r.out;

  // One value below the range, one above it and one that is not whole. Each must stop the run with
  // the message instead of being replaced by a default.
  for (const char* bad : {"0", "3601", "2.5"}) {
    Outcome refused = run({"-pull"}, {{"ANALYRA_CLOUD_CALL_TIMEOUT", bad}});
    EXPECT_NE(refused.status, 0) << bad;
    EXPECT_NE((refused.out + refused.err).find("ANALYRA_CLOUD_CALL_TIMEOUT must be a whole number from 1 to 3600"),
              std::string::npos)
        << refused.out << refused.err;
  }
}

TEST_F(ToolModes, PullWithoutMergeTakesTheCloudsTypesAndKeepsTheLocalOnlyOnes) {
  groups({{1}});
  // One type for each case: 3 is on both sides and takes the cloud's data, 5 is unverified and
  // stays, 6 is verified but no longer listed and goes. Type 8, known only to the cloud, is added.
  store(1, {type("0", {{0, 0, 0}}, 5), type("3", {{1, 2, 3}}, 10, "1"), type("5", {{5, 5, 5}}, 4, "0"),
            type("6", {{6, 6, 6}}, 4, "1")});
  cloud.fallback(CloudServer::kListPath, ok(TestSupport::listReply({record(10003, {{7, 8, 9}}, 12, "Cloud three"),
                                                                    record(10008, {{4, 4, 4}}, 3, "Eight")})));
  Outcome r = run({"-pull"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(types(1), (Types{"3", "5", "8", "Normal"}));
  EXPECT_EQ(table(1, "3", "signature.csv"), (Table{{7, 8, 9}}));
  // The row is replaced as a whole: waves 12 instead of 10, with the cloud's name and steps.
  EXPECT_EQ(meta(1, "3"), (Types{"3", "12", "Cloud three", "steps 10003", "1", "0", "1.0"}));
  EXPECT_EQ(meta(1, "5")[4], "0");
  EXPECT_EQ(meta(1, "8")[2], "Eight");
  EXPECT_EQ(meta(1, "8")[4], "1");
  EXPECT_EQ(table(1, "0", "signature.csv"), (Table{{0, 0, 0}}));
  for (const char* label : {"TSY PULL: local packet: after creation: ", "TSY PULL: cloud packet: after CheckForDelete: ",
                            "TSY PULL: cloud packet: after duplicate loop: ", "TSY PULL: local packet: after Reorder by ID: ",
                            "TSY PULL: cloud packet: after packetToPointer: "})
    EXPECT_NE(r.log.find(label), std::string::npos) << label;
  // Without -u a pull only reads from the cloud, even though type 5 is still unverified.
  EXPECT_TRUE(cloud.requests(CloudServer::kAddUpdatePath).empty());
}

struct MergeCase {
  const char* name;
  int localWaves, cloudWaves;
  bool merged;
};

// In these cases the tables merge where one side has 25 waves or more and the other 20 or fewer.
// With both sides above or both below, the local table and wave count stay. The cloud's name and
// steps are taken in all four.
TEST_F(ToolModes, PullWithMergeMergesTypeByTypeByMaturity) {
  // 25 against 10 merges, weighted 25:10; 12 against 15 takes the names
  // only; 25 against 30 does not merge, 20 against 30 does.
  const MergeCase cases[] = {{"25:10", 25, 10, true}, {"12:15", 12, 15, false}, {"25:30", 25, 30, false},
                             {"20:30", 20, 30, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before left merged tables and a new wave count behind, which would falsify this
    // one.
    fs::remove_all(root() / "data/roots");
    groups({{1}});
    store(1, {type("0", {{0, 0, 0}}, 5), type("3", {{1, 1, 1}}, c.localWaves, "1", {{1, 1}})});
    cloud.fallback(CloudServer::kListPath,
                   ok(TestSupport::listReply({record(10003, {{8, 8, 8}}, c.cloudWaves, "Named", {{2, 1}})})));
    Outcome r = run({"-pull", "-m"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto m = meta(1, "3");
    EXPECT_EQ(m[2], "Named");
    EXPECT_EQ(m[3], "steps 10003");
    const int total = c.localWaves + c.cloudWaves;
    const float wL = static_cast<float>(c.localWaves), wC = static_cast<float>(c.cloudWaves);
    if (c.merged) {
      EXPECT_EQ(m[1], std::to_string(total));
      // The mean weighted by waves: 25:10 gives (25 * 1 + 10 * 8) / 35 = 3, and 20:30 gives (20 +
      // 240) / 50 = 5.2. The stats follow the same weights: (25 * 1 + 10 * 2) / 35 is about 1.286.
      const float v = (wL * 1 + wC * 8) / (wL + wC);
      const Table sig = table(1, "3", "signature.csv");
      ASSERT_EQ(sig.size(), 1u);
      EXPECT_NEAR(sig[0][0], v, 1e-4);
      const Table stats = table(1, "3", "stats.csv");
      EXPECT_NEAR(stats[0][0], (1 * wL + 2 * wC) / (wL + wC), 1e-4);
    } else {
      EXPECT_EQ(m[1], std::to_string(c.localWaves));
      EXPECT_EQ(table(1, "3", "signature.csv"), (Table{{1, 1, 1}}));
    }
  }
}

TEST_F(ToolModes, PullWithMergeAdoptsCloudOnlyTypesWithinTheClusterLimit) {
  // Cluster limit 5: three local types and two the cloud alone has: none is
  // adopted (3 + 2 is not below 5); two and two: both, verified.
  for (int local : {3, 2}) {
    SCOPED_TRACE(local);
    fs::remove_all(root() / "data/roots");
    groups({{1, 5}});
    std::vector<StoredType> t{type("0", {{0}}, 5)};
    std::vector<std::string> records;
    // The local types are unverified, so their absence from the cloud's list does not remove them,
    // and their signatures 1 to 3 differ from the cloud's 7 and 8.
    for (int i = 1; i <= local; ++i) t.push_back(type(std::to_string(i), {{float(i)}}, 5));
    store(1, t);
    cloud.fallback(CloudServer::kListPath, ok(TestSupport::listReply({record(10007, {{7}}, 5), record(10008, {{8}}, 5)})));
    Outcome r = run({"-pull", "-m"});
    EXPECT_EQ(r.status, 0) << r.err;
    if (local == 3) {
      EXPECT_EQ(types(1), (Types{"1", "2", "3", "Normal"}));
    } else {
      EXPECT_EQ(types(1), (Types{"1", "2", "7", "8", "Normal"}));
      EXPECT_EQ(meta(1, "7")[4], "1");
      EXPECT_EQ(meta(1, "8")[2], "Cloud 10008");
    }
  }
}

TEST_F(ToolModes, PullWithMergeAndNoChangeWritesAndPostsNothing) {
  groups({{1}});
  store(1, {type("0", {{0}}, 5), type("3", {{1, 2}}, 25, "1")});
  // The name is read back from the store because the cloud's record must equal the local row in
  // every part. Any difference in name or steps would count as a change and cause a write.
  const std::string name = TestSupport::storedMeta(root(), 1, "3")[2];
  cloud.fallback(CloudServer::kListPath, ok(TestSupport::listReply({TestSupport::cloudRecord(
                                             "10003", "pt-3", TestSupport::encodedTable({{1, 2}}),
                                             TestSupport::encodedTable({{0.5f, 0.1f}}), "25", name, "")})));
  // Both checks are needed: the time shows a rewrite with identical bytes, which a comparison of
  // the contents alone would miss.
  const auto before = fs::last_write_time(TestSupport::typeFolder(root(), 1, "3") / "meta.csv");
  const std::string files = dir.read("data/roots/1/types/3/signature.csv") + dir.read("data/roots/1/types/3/meta.csv");
  Outcome r = run({"-pull", "-m", "-u"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(cloud.requests(CloudServer::kAddUpdatePath).empty());
  EXPECT_EQ(fs::last_write_time(TestSupport::typeFolder(root(), 1, "3") / "meta.csv"), before);
  EXPECT_EQ(dir.read("data/roots/1/types/3/signature.csv") + dir.read("data/roots/1/types/3/meta.csv"), files);
}

TEST_F(ToolModes, PullWithMergeAndPostMarksTypesVerifiedOnlyWhenThePostSucceeds) {
  for (int status : {500, 200}) {
    SCOPED_TRACE(status);
    fs::remove_all(root() / "data/roots");
    groups({{1}});
    // Type 4 is the one that shows the effect of the post: type 3 is verified already, so its mark
    // could not tell success from failure.
    store(1, {type("0", {{0}}, 5), type("3", {{1, 2}}, 25, "1"), type("4", {{4, 4}}, 3, "0")});
    cloud.fallback(CloudServer::kListPath, ok(TestSupport::listReply({record(10003, {{3, 4}}, 5)})));
    cloud.fallback(CloudServer::kAddUpdatePath, {status, "", {}, false});
    Outcome r = run({"-pull", "-m", "-u"});
    // A post the cloud did not take is a fault of the run.
    EXPECT_EQ(r.status, status == 200 ? 0 : 1) << r.err;
    EXPECT_NE(r.log.find("Publishing RC to cloud"), std::string::npos);
    auto posts = cloud.requests(CloudServer::kAddUpdatePath);
    // The body is read from the last post, so the list must not be empty. It holds the types 3 and
    // 4 in one array; the normal type is not sent.
    ASSERT_FALSE(posts.empty());
    const json body = json::parse(posts.back().body);
    ASSERT_EQ(body.size(), 2u);
    EXPECT_EQ(body[0]["ID"], 10003);
    EXPECT_EQ(body[1]["ID"], 10004);
    // Merged either way (25 local against an immature 5), written either way.
    EXPECT_EQ(meta(1, "3")[1], "30");
    EXPECT_EQ(meta(1, "4")[4], status == 200 ? "1" : "0");
  }
}

TEST_F(ToolModes, PostOfOneType) {
  groups({{1}});
  store(1, {type("0", {{0}}, 5), type("3", {{1, 2}}, 4, "0")});
  cloud.fallback(CloudServer::kAddUpdatePath, {500, "", {}, false});
  Outcome failed = run({"-post", "3"});
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_NE(failed.out.find("post: type 3 of group 1 was not taken by the cloud; it stays unverified"),
            std::string::npos)
      << failed.out;
  EXPECT_EQ(meta(1, "3")[4], "0");
  auto posts = cloud.requests(CloudServer::kAddUpdatePath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(json::parse(posts[0].body)[0]["ID"], 10003);

  // Replaces the 500 for the second attempt. The store is not reset, so this shows that a type
  // left unverified can simply be posted again.
  cloud.fallback(CloudServer::kAddUpdatePath, {200, "", {}, false});
  Outcome done = run({"-post", "3"});
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(meta(1, "3")[4], "1");

  // With -dtw the post's group gets its comparison files too.
  Outcome dtw = run({"-post", "3", "-dtw"});
  EXPECT_EQ(dtw.status, 0);
  EXPECT_EQ(dir.read("data/roots/1/types/3/comparison.csv").empty(), false);
  EXPECT_EQ(dir.read("data/roots/1/types/Normal/comparison.csv").empty(), false);

  Outcome missing = run({"-post", "77"});
  EXPECT_EQ(missing.status, 0);
  EXPECT_NE(missing.out.find("Could not find the specified ID or no rootcause group enabled in config:  ID = 77"),
            std::string::npos)
      << missing.out;
  // The ID has to be a number as a whole; "3x" is a usage error and is not read as type 3.
  EXPECT_EQ(run({"-post", "3x"}).status, 2);
}

TEST_F(ToolModes, APostWhoseTypeTheMergeRenumbersSaysSoAndLeavesAWholeStore) {
  // The cloud lists a type the device has not verified: the post merges
  // first, and type 3, matching nothing, becomes a new type numbered after
  // the cloud's 9. It is not posted; every folder keeps its three files.
  groups({{1}});
  store(1, {type("0", {{0, 0}}, 5), type("3", {{1, 2}}, 4, "0")});
  cloud.fallback(CloudServer::kListPath, ok(TestSupport::listReply({record(10009, {{90, 90}}, 25, "Nine")})));
  Outcome r = run({"-post", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Could not locate input packet, please check post id and try again"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("type 3 took another ID in the merge"), std::string::npos) << r.out;
  EXPECT_TRUE(cloud.requests(CloudServer::kAddUpdatePath).empty());
  // Sorted as text, hence 10 before 9. Folder 3 is gone, and its signature {1, 2} is found under
  // 10 below, so the local data was moved rather than lost.
  EXPECT_EQ(types(1), (Types{"10", "9", "Normal"}));
  for (const char* id : {"0", "9", "10"}) {
    for (const char* file : {"signature.csv", "stats.csv", "meta.csv"})
      EXPECT_TRUE(fs::exists(TestSupport::typeFolder(root(), 1, id) / file)) << id << "/" << file;
  }
  EXPECT_EQ(table(1, "10", "signature.csv"), (Table{{1, 2}}));
  EXPECT_EQ(meta(1, "9")[0], "9");
}

TEST_F(ToolModes, AGroupTheLoaderRefusesEndsTheModeWithItsMessage) {
  // Cluster limit 3 holds Normal and two types; the store has three.
  groups({{1, 3}});
  store(1, {type("0", {{0}}, 5), type("1", {{1}}, 5), type("2", {{2}}, 5), type("3", {{3}}, 5)});
  // All three modes have to stop at the refusal, before any change: no type deleted, none posted,
  // no comparison file written.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-delete", "1-3"}, {"-post", "3"}, {"-dtw"}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.out.find("root-cause group 1 refused: "), std::string::npos) << args[0] << ": " << r.out;
    EXPECT_FALSE(fs::exists(TestSupport::typeFolder(root(), 1, "0") / "comparison.csv")) << args[0];
  }
  EXPECT_EQ(types(1), (Types{"1", "2", "3", "Normal"}));
  EXPECT_TRUE(cloud.requests(CloudServer::kAddUpdatePath).empty());
}

TEST_F(ToolModes, DtwWritesTheComparisonFilesOfEveryGroup) {
  groups({{1}, {2}});
  store(1, {type("0", {{0, 0}}, 5, "0", {{1, 0.5f}}), type("1", {{3, 4}}, 5, "0", {{2, 1}})});
  store(2, {type("0", {{0, 0}}, 5, "0", {{1, 0.5f}}), type("1", {{3, 4}}, 5, "0", {{2, 1}})});
  // Overwrites the row from store() with coefficient 2 in the seventh column, the only difference
  // between the two groups.
  dir.write("data/roots/2/types/Normal/meta.csv", "0,5,Normal,,0,0,2\n");
  Outcome r = run({"-dtw", "-noFed"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The distance between {0, 0} and {3, 4} is 3 + 4 = 7. Group 1's Normal gives (7 - 1) / 0.5 = 12
  // and type 1 gives (7 - 2) / 1 = 5. In group 2 the coefficient 2 halves the distance to 3.5, so
  // Normal gives (3.5 - 1) / 0.5 = 5.
  EXPECT_EQ(dir.read("data/roots/1/types/Normal/comparison.csv"), "12.00\n");
  EXPECT_EQ(dir.read("data/roots/1/types/1/comparison.csv"), "5.00\n");
  EXPECT_EQ(dir.read("data/roots/2/types/Normal/comparison.csv"), "5.00\n");
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(ToolModes, LibcurlIsOpenedOnlyByACloudCall) {
  groups({{1}});
  store(1, {type("0", {{0}}, 5)});
  // LD_DEBUG=files makes the dynamic loader of glibc report on the error stream each library it
  // opens, including one opened while the program runs.
  Outcome off = run({"-pull", "-noFed"}, {{"LD_DEBUG", "files"}});
  EXPECT_EQ(off.status, 0);
  // Without this check the next one would also pass if the loader reported nothing at all.
  EXPECT_NE(off.err.find("libquorvex_commons"), std::string::npos) << "LD_DEBUG shows nothing";
  EXPECT_EQ(off.err.find("libcurl"), std::string::npos);
  Outcome on = run({"-pull"}, {{"LD_DEBUG", "files"}});
  EXPECT_EQ(on.status, 0);
  EXPECT_NE(on.err.find("libcurl.so.4"), std::string::npos);
  // Counts both runs: the one token request belongs to the second, so the run with -noFed made
  // none.
  EXPECT_EQ(cloud.requests(CloudServer::kTokenPath).size(), 1u);
}

}  // namespace
}  // namespace analyra_tool_modes_scenario
