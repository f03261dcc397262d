// The launcher's configuration read and the write-back of an API key.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "LauncherConfig.h"
#include "support/TempDir.h"

namespace launcher {
namespace {

// Bare names of all entries, hidden ones included, so a temporary file left behind by a write-back
// shows up in a comparison.
std::set<std::string> entries(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
// the result compares directly with a value such as 0600.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Values that a careless rewrite would change: 9007199254740993 is 2^53 + 1, which a double cannot
// hold, and the rest cover whole and tiny floats, exponents, characters escaped for HTML, and
// empty or nested containers.
constexpr const char* kInput =
    "{\"Outlane\": {\"TessaryExporter\": {\"Mode\": 0}, \"SendRaw\": true},\n"
    "  \"General\": {\"Device\": \"a<b&c>\", \"APIkey\": \"old\", \"Default_LAT\": 0.10},\n"
    "  \"Channels\": [{\"SensID\": 5005.0, \"FE_order\": [], \"Tiny\": 1e-7, \"Huge\": 1e21}],\n"
    "  \"Big\": 9007199254740993, \"Empty\": {}, \"Nested\": [[1, 2], []]}";

constexpr const char* kGolden =
    "{\n"
    " \"Big\": 9007199254740993,\n"
    " \"Channels\": [\n"
    "  {\n"
    "   \"FE_order\": [],\n"
    "   \"Huge\": 1e+21,\n"
    "   \"SensID\": 5005,\n"
    "   \"Tiny\": 1e-7\n"
    "  }\n"
    " ],\n"
    " \"Empty\": {},\n"
    " \"General\": {\n"
    "  \"APIkey\": \"new-key\",\n"
    "  \"Default_LAT\": 0.1,\n"
    "  \"Device\": \"a\\u003cb\\u0026c\\u003e\"\n"
    " },\n"
    " \"Nested\": [\n"
    "  [\n"
    "   1,\n"
    "   2\n"
    "  ],\n"
    "  []\n"
    " ],\n"
    " \"Outlane\": {\n"
    "  \"SendRaw\": true,\n"
    "  \"TessaryExporter\": {\n"
    "   \"Mode\": 0\n"
    "  }\n"
    " }\n"
    "}";

// readJson finds config/config.json relative to the working directory, so each test runs inside
// its own temporary folder. The member order matters: members are destroyed in reverse, so the old
// working directory is back before root_ goes.
class ReadJsonTest : public ::testing::Test {
 protected:
  TestSupport::TempDir root_;
  TestSupport::ScopedCwd cwd_{root_.path()};
  // Takes away a key set in the caller's environment, which would otherwise win over the switch
  // key the tests pass.
  TestSupport::ScopedEnv env_{"QVX_API_KEY", nullptr};
  std::ostringstream out_;
  std::vector<std::string> errors_;

  // Reads without a key check; messages for the user gather in out_ and reported failures in
  // errors_, both across all calls of one test.
  ReadJsonResult read(bool overlay, const std::string& switch_key) {
    return readJson(overlay, switch_key, out_, [this](const std::string& m) { errors_.push_back(m); });
  }
};

TEST_F(ReadJsonTest, WriteBackGoldenOutput) {
  root_.write("config/config.json", kInput);
  ReadJsonResult r = read(false, "new-key");
  EXPECT_EQ(r.Api_key_Flag, "new-key");
  EXPECT_EQ(root_.read("config/config.json"), kGolden);
  EXPECT_TRUE(errors_.empty());
  // The record was read before the write-back.
  EXPECT_EQ(r.record.General.APIkey, "old");
  EXPECT_EQ(r.record.Channels.size(), 1u);
}

// The environment wins over the switch, but an empty variable counts as unset. With no key from
// either, the file is not even reformatted.
TEST_F(ReadJsonTest, KeySourcesAndUntouchedFileWithoutOne) {
  struct Case {
    const char* env;
    const char* switch_key;
    const char* expected;
  } cases[] = {{"from-env", "from-switch", "from-env"},
               {nullptr, "from-switch", "from-switch"},
               {"", "from-switch", "from-switch"},
               {nullptr, "", ""}};
  for (const auto& c : cases) {
    // Restored for every row, since the row before may have written its key into the file.
    root_.write("config/config.json", kInput);
    TestSupport::ScopedEnv env("QVX_API_KEY", c.env);
    ReadJsonResult r = read(false, c.switch_key);
    EXPECT_EQ(r.Api_key_Flag, c.expected);
    std::string text = root_.read("config/config.json");
    if (*c.expected == '\0') {
      EXPECT_EQ(text, kInput);  // byte for byte
    } else {
      EXPECT_NE(text.find(std::string("\"APIkey\": \"") + c.expected + "\""), std::string::npos);
    }
  }
}

// A key that cannot serve the agent is not written: the next plain start
// still finds the key that was there.
TEST_F(ReadJsonTest, AKeyTheCheckRefusesIsNotWritten) {
  std::vector<std::string> checked;
  // Refuses keys under five characters, so "abc" fails and "long-enough" passes, and records each
  // call to show when the check is asked.
  KeyCheck check = [&](const std::string& key) -> Support::Status {
    checked.push_back(key);
    if (key.size() < 5) return Support::Error::failure("model cipher: the bus key is too short");
    return {};
  };
  root_.write("config/config.json", kInput);
  ReadJsonResult refused =
      readJson(false, "abc", out_, [this](const std::string& m) { errors_.push_back(m); }, check);
  EXPECT_EQ(refused.key_refused, "model cipher: the bus key is too short");
  // The refused key is still returned here, so a caller has to look at key_refused before using
  // it.
  EXPECT_EQ(refused.Api_key_Flag, "abc");
  EXPECT_EQ(root_.read("config/config.json"), kInput);  // byte for byte
  // The refused key must not appear in the printed output.
  EXPECT_EQ(out_.str().find("abc"), std::string::npos);

  ReadJsonResult taken =
      readJson(false, "long-enough", out_, [this](const std::string& m) { errors_.push_back(m); }, check);
  EXPECT_TRUE(taken.key_refused.empty());
  EXPECT_NE(root_.read("config/config.json").find("\"APIkey\": \"long-enough\""), std::string::npos);
  EXPECT_EQ(checked, (std::vector<std::string>{"abc", "long-enough"}));

  // No key from outside: nothing to check.
  (void)readJson(false, "", out_, [this](const std::string& m) { errors_.push_back(m); }, check);
  EXPECT_EQ(checked.size(), 2u);
}

TEST_F(ReadJsonTest, WriteBackIsForTheOwnerOnlyAndOpensNothingPlantedBesideIt) {
  root_.write("config/config.json", kInput);
  // Starts from a wider mode, so 0600 afterwards proves that the write-back sets the mode and does
  // not inherit it.
  ASSERT_EQ(chmod((root_.path() / "config/config.json").c_str(), 0644), 0);
  // A link under a temporary name that a fixed-name write-back would open.
  TestSupport::TempDir elsewhere;
  auto victim = elsewhere.write("victim", "untouched");
  std::filesystem::create_symlink(victim, root_.path() / "config/config.json.tmp");
  (void)read(false, "k");
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(mode_of(root_.path() / "config/config.json"), 0600u);
  EXPECT_FALSE(std::filesystem::is_symlink(root_.path() / "config/config.json"));
  EXPECT_NE(root_.read("config/config.json").find("\"APIkey\": \"k\""), std::string::npos);
  EXPECT_EQ(elsewhere.read("victim"), "untouched");
  // The planted link is still there and no other temporary file remains.
  EXPECT_EQ(entries(root_.path() / "config"), (std::set<std::string>{"config.json", "config.json.tmp"}));
}

TEST_F(ReadJsonTest, AWriteBackThatCannotFinishLeavesTheOldFileWhole) {
  root_.write("config/config.json", kInput);
  // In a child process whose files may not grow past 64 bytes, far less than
  // the new text: the write fails part way.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Soft and hard limit are both 64 bytes. SIGXFSZ is ignored because its default action would
    // kill the child; ignored, the write fails with an error that readJson can report.
    rlimit limit{64, 64};
    ::signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    (void)read(false, "a-new-key");
    // _exit skips the destructors, so the child does not remove the temporary folder the parent
    // still inspects. Status 0 means exactly one error was reported, 1 any other count, and 2
    // above that the limit could not be set.
    _exit(errors_.size() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write was not reported";
  EXPECT_EQ(root_.read("config/config.json"), kInput);
  EXPECT_EQ(entries(root_.path() / "config"), std::set<std::string>{"config.json"});
}

// The parent's file supplies the content, {"General": {"APIkey": "x"}}, and the result with the
// new key goes to the config folder of the working directory.
TEST_F(ReadJsonTest, ConfigOnlyInTheParentFolderIsWrittenIntoOurs) {
  TestSupport::TempDir outer;
  outer.write("config/config.json", "{\"General\": {\"APIkey\": \"x\"}}");
  // Creates root/config without a config.json in it, so the read has to turn to the parent folder.
  outer.write("root/config/.keep", "");
  TestSupport::ScopedCwd cwd(outer.path() / "root");
  ReadJsonResult r = read(false, "k2");
  EXPECT_NE(out_.str().find("config reading"), std::string::npos);
  EXPECT_NE(out_.str().find("config Parsing"), std::string::npos);
  EXPECT_EQ(outer.read("root/config/config.json"), "{\n \"General\": {\n  \"APIkey\": \"k2\"\n }\n}");
  // A new file holds the key: only its owner reads it.
  EXPECT_EQ(mode_of(outer.path() / "root/config/config.json"), 0600u);
}

// A missing file is no hard failure: the messages go to the output and the record comes back with
// an empty key.
TEST_F(ReadJsonTest, MissingConfigPrintsBothMessages) {
  ReadJsonResult r = read(false, "");
  EXPECT_NE(out_.str().find("config reading open config/config.json: "), std::string::npos);
  EXPECT_NE(out_.str().find("config Parsing "), std::string::npos);
  EXPECT_TRUE(r.record.General.APIkey.empty());
}

// The overlay is merged key by key inside a section, not section by section: IsBuildModel changes
// to true while AiFeedRate 1000 and SplitCounter 7 stay.
TEST_F(ReadJsonTest, OverlayReplacesOnlyTheKeysItHolds) {
  root_.write("config/config.json",
              "{\"AI_general\": {\"AiFeedRate\": 1000, \"SplitCounter\": 7, \"IsBuildModel\": false},"
              " \"General\": {\"APIkey\": \"k\"}}");
  root_.write("config/apm-config.json", "{\"AI_general\": {\"IsBuildModel\": true}, \"http\": {}}");
  ReadJsonResult with = read(true, "");
  EXPECT_TRUE(with.record.AI_general.IsBuildModel);
  EXPECT_EQ(with.record.AI_general.AiFeedRate, 1000);
  EXPECT_EQ(with.record.AI_general.SplitCounter, 7);
  // The same two files without the overlay flag; no key was given, so the first read wrote nothing
  // that could carry over.
  ReadJsonResult without = read(false, "");
  EXPECT_FALSE(without.record.AI_general.IsBuildModel);
}

// A section counts as given only if it is an object, so the number 5 under zookeeper leaves it as
// absent as a section that is not there.
TEST_F(ReadJsonTest, OptionalSectionsStayAbsentUnlessGiven) {
  root_.write("config/config.json",
              "{\"General\": {\"APIkey\": \"k\"}, \"Networking\": {\"Enabled\": true}, \"zookeeper\": 5}");
  ReadJsonResult r = read(false, "");
  ASSERT_TRUE(r.record.Networking.has_value());
  EXPECT_TRUE(r.record.Networking->Enabled);
  EXPECT_FALSE(r.record.zookeeper.has_value());  // not an object
  EXPECT_FALSE(r.record.ComputerVision.has_value());
}

// Setting the key needs an object to put it in. Text that does not parse is refused at this step
// too, so neither case yields a text to write.
TEST(ConfigWriteBack, RefusesAGeneralThatIsNotAnObject) {
  EXPECT_FALSE(config_with_api_key(nlohmann::json::parse("{\"General\": 3}"), "k").ok());
  EXPECT_FALSE(config_with_api_key(parse_master_config("not json"), "k").ok());
}

TEST(ConfigWriteBack, InvalidUtf8BecomesReplacementCharacters) {
  // The literal is split because a hex escape takes in every hex digit that follows: "\xffb" would
  // be read as one escape.
  auto text = config_with_api_key(parse_master_config("{\"General\": {\"Device\": \"a\xff" "b\"}}"), "k");
  ASSERT_TRUE(text.ok());
  // EF BF BD is U+FFFD in UTF-8: the bad byte alone is replaced, and its neighbours a and b
  // survive.
  EXPECT_NE(text.value().find("\"a\xEF\xBF\xBD" "b\""), std::string::npos);
}

}  // namespace
}  // namespace launcher
