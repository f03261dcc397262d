// The training decision as a table, and the first programs and training runs
// of the APM edition with recording stub programs in a temporary agent root.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "LaterStages.h"
#include "SafeRedis_Core/ModelCipher.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "support/RedisServer.h"
#include "Launcher.h"
#include "Supervisor.h"
#include "UnfitModels.h"
#include "support/TempDir.h"

namespace launcher {
namespace {
namespace fs = std::filesystem;

// Each row runs model_available once with its inputs and the flags left from before, then compares
// the whole decision: both flags, whether models count as missing, the console text and the log
// lines. The rows meet the choices in different combinations, so a change in the order in which
// conditions are tested shows up as one named row.
TEST(TrainingDecision, FirstMatchingRowDecides) {
  struct Case {
    const char* name;
    ModeInputs in;
    // The flags as they stood before the decision. The row for a root-cause training still due has
    // root_cause_enabled false in its inputs, yet expects "Root Cause Enabled", which can only
    // come from RC_enabled here.
    ModeFlags before;
    // Training and missing models are separate results: with is_build_model set and the model
    // present, build_mode is true and missing is false. The first Tessary row is the reverse kind:
    // no model is present, so missing is true, but build_mode is true because it was true before.
    bool build_mode, rc_train, missing;
    const char* printed;
    // Compared as a vector, so the order of the log lines counts as well: the mode comes first,
    // then "Root Cause Enabled".
    std::vector<std::string> logged;
  } cases[] = {
      {"models present, no root cause", {.model_present = true}, {}, false, false, false, "Execute Mode set", {"Execute Mode set"}},
      {"model missing", {}, {}, true, true, true, "Training Mode set", {"Training Mode set"}},
      {"IsBuildModel with every file present",
       {.is_build_model = true, .model_present = true, .root_cause_present = true, .root_cause_enabled = true},
       {}, true, true, false, "Training Mode set", {"Training Mode set", "Root Cause Enabled"}},
      {"root cause file missing",
       {.model_present = true, .root_cause_enabled = true}, {}, true, true, false, "Training Mode set",
       {"Training Mode set", "Root Cause Enabled"}},
      {"root cause file present",
       {.model_present = true, .root_cause_present = true, .root_cause_enabled = true}, {.RootCause_train = true},
       false, false, false, "Execute Mode set", {"Execute Mode set", "Root Cause Enabled"}},
      // Enabled once stays enabled; a pending root-cause training is kept.
      {"root cause training still due", {.model_present = true}, {.RC_enabled = true, .RootCause_train = true},
       true, true, false, "Training Mode set", {"Training Mode set", "Root Cause Enabled"}},
      {"Tessary mode keeps the build mode", {.mode = 1}, {.Build_mode = true}, true, true, true, "Tessary Mode",
       {"Tessary Mode"}},
      {"vision model missing", {.CV = true}, {}, true, false, false, "Training Mode Set", {"Training Mode Set"}},
      {"vision model present", {.CV = true, .vision_model_present = true}, {}, false, false, false, "Execute Mode set",
       {"Execute Mode set"}},
      {"vision IsBuildModel in mode 2", {.CV = true, .vision_is_build_model = true, .vision_model_present = true, .mode = 2},
       {}, false, false, false, "Tessary Mode", {"Tessary Mode"}},
  };
  for (const auto& c : cases) {
    // Nothing is carried from row to row; each call gets its own row's earlier flags, so rows can
    // be added or reordered freely.
    ModeDecision d = model_available(c.in, c.before);
    EXPECT_EQ(d.flags.Build_mode, c.build_mode) << c.name;
    EXPECT_EQ(d.flags.RootCause_train, c.rc_train) << c.name;
    EXPECT_EQ(d.models_missing, c.missing) << c.name;
    EXPECT_EQ(d.printed, c.printed) << c.name;
    EXPECT_EQ(d.logged, c.logged) << c.name;
  }
}

// The engine trains only when its own models are asked for or missing: a
// missing root-cause Normal type alone leaves its models as they are.
TEST(TrainingDecision, OnlyWhatIsMissingTrains) {
  struct Case {
    const char* name;
    ModeInputs in;
    ModeFlags before;
    // The expected engine_training. It differs from the build mode: a row with the model present
    // and only the Normal type missing expects false here, while the table above expects
    // Build_mode true for the same inputs.
    bool engine;
  } cases[] = {
      {"model missing", {.root_cause_enabled = true}, {}, true},
      {"IsBuildModel", {.is_build_model = true, .model_present = true, .root_cause_present = true}, {}, true},
      {"only the Normal type missing", {.model_present = true, .root_cause_enabled = true}, {}, false},
      {"root-cause training still due", {.model_present = true}, {.RC_enabled = true, .RootCause_train = true}, false},
      {"everything present", {.model_present = true, .root_cause_present = true, .root_cause_enabled = true}, {}, false},
  };
  for (const auto& c : cases) {
    ModeDecision d = model_available(c.in, c.before);
    EXPECT_EQ(d.engine_training, c.engine) << c.name;
  }
}

// Stands in for real waiting, so the launcher's pauses pass at once and a test can act or look
// around in the middle of one through on_sleep.
class InstantSleeper : public Support::Sleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds, std::stop_token stop) override {
    // The hook runs before the stop token is read, so a stop that the hook requests on this token
    // already shows in this pause's result.
    if (on_sleep) on_sleep();
    return !stop.stop_requested();
  }
  // The sleeper outlives a test's body, so a hook that captures locals by reference has to be set
  // back to nullptr before they go out of scope; the empty function is skipped.
  std::function<void()> on_sleep;  // runs at every pause
};

// Runs a real Supervisor and LaterStages in a temporary folder whose programs are shell scripts. A
// test writes stubs, model files and config_, calls make, then decide_mode and usually
// training_mode, and reads the outcome from the records file, the console stream and the logs.
class TrainingRuns : public ::testing::Test {
 protected:
  TrainingRuns() {
    fs::create_directories(root_.path() / "data/logs");
    // With -1 the script has no training branch. Featrix needs that: it is started with "-train"
    // but is expected to stay alive in the program table.
    for (const char* p : {"Intakor", "Featrix", "Watcher", "Dispatra", "Exporter"}) stub(p, -1);
  }
  // sup_ is null until make has run, so each test must call make before it ends. This body runs
  // before any member is destroyed, so the log, sleeper and streams handed to the supervisor still
  // exist.
  ~TrainingRuns() override { sup_->end_application(0); }

  // Records "<path> <args>" and stays alive, except that a "-train" run
  // exits with `train_exit`.
  void stub(const std::string& name, int train_exit) {
    // A program started without arguments leaves a space after its path, hence expected lines such
    // as "lib/Intakor ". The records path is relative, so the stubs must run with the temporary
    // root as their working directory.
    std::string s = "#!/bin/sh\necho \"$0 $*\" >> records\n";
    // The pause before "ended" is what proves waiting: a launcher that returned as soon as the run
    // had started would find the first line in the records but not the second. Only the first
    // argument is compared, so "-train -security" takes this branch too.
    if (train_exit >= 0) s += "[ \"$1\" = -train ] && { sleep 0.2; echo \"$0 ended\" >> records; exit " + std::to_string(train_exit) + "; }\n";
    // exec replaces the shell, so the process id the launcher knows is the sleeping process itself
    // and a signal sent to it leaves no child behind.
    s += "exec sleep 600\n";
    root_.write("lib/" + name, s);
    // The script has to be executable to be started by its path.
    fs::permissions(root_.path() / "lib" / name, fs::perms(0755));
  }

  // Builds a fresh supervisor and its later stages; only the exact text "on" enables the root
  // cause. Fill config_ before the call, because it is handed over here, but the exporter mode and
  // the root-cause switch are overwritten. A second call replaces both objects, so a reference
  // from the first must no longer be used.
  LaterStages& make(const std::string& config_json_root_cause, Edition edition = {}) {
    config_.Outlane.TessaryExporter.Mode = 0;
    config_.Health_groups.resize(1);
    config_.Health_groups[0].RootCause.Enabled = config_json_root_cause == "on";
    LauncherOptions o;
    // This port comes back in the expected training arguments as "-redis=localhost:6399".
    o.redis = "6399";
    sup_ = std::make_unique<Supervisor>(Supervisor::Context{edition, o, log_, sleeper_, out_, spinner_, [](int) {}});
    later_ = std::make_unique<LaterStages>(*sup_);
    later_->set_config(config_);
    return *later_;
  }

  // The records once `count` lines are there (stubs started back to back
  // race to write theirs), sorted.
  std::vector<std::string> records(std::size_t count) {
    // The result of the wait is not looked at: after 20 seconds the lines found so far are
    // returned, and the caller's comparison shows what is lacking.
    TestSupport::wait_for([&] { return records().size() >= count; }, std::chrono::seconds(20));
    auto r = records();
    // Sorting makes the list independent of which program wrote first. A run's two lines keep
    // their order, since "-" sorts before "e": "lib/Analyra -train ..." precedes "lib/Analyra
    // ended".
    std::sort(r.begin(), r.end());
    return r;
  }
  std::vector<std::string> records() {
    std::vector<std::string> lines;
    std::istringstream in(root_.read("records"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::string log_text() {
    std::string all;
    // Directory order is unspecified, so positions in the joined text tell the order of events
    // only for lines from the same log file.
    for (const auto& e : fs::directory_iterator(root_.path() / "data/logs")) all += root_.read("data/logs/" + e.path().filename().string());
    return all;
  }

  TestSupport::TempDir root_;
  // Declared after root_ and before log_: the folder must exist before it can be entered, and the
  // log's relative path is meant to lie inside it.
  TestSupport::ScopedCwd cwd_{root_.path()};
  InstantSleeper sleeper_;
  LauncherLog log_{"data/logs"};
  std::ostringstream spinner_out_;
  Spinner spinner_{spinner_out_, false};
  // Collects the console text of every supervisor a test makes; a second make does not empty it.
  std::ostringstream out_;
  mainjason config_;
  std::unique_ptr<Supervisor> sup_;
  // Declared after sup_ so that it is destroyed first, as it is built on *sup_.
  std::unique_ptr<LaterStages> later_;
};

TEST_F(TrainingRuns, MissingModelsTrainTheEngineAndTheRootCauseAfterTheFirstPrograms) {
  stub("Cognira", 0);
  stub("Analyra", 0);
  LaterStages& later = make("on");
  later.decide_mode();
  ASSERT_TRUE(later.training_mode().ok()) << log_text();
  // Both runs have ended when the training returns: they were waited for.
  std::string now = root_.read("records");
  // The file is read once, without the waiting records(count), since waiting here would hide a
  // training that returned too early.
  EXPECT_NE(now.find("lib/Cognira ended"), std::string::npos);
  EXPECT_NE(now.find("lib/Analyra ended"), std::string::npos);
  // The first programs stay in the table, the runs do not.
  EXPECT_EQ(records(7), (std::vector<std::string>{"lib/Analyra -train -redis=localhost:6399", "lib/Analyra ended",
                                                  "lib/Cognira -train -redis=localhost:6399", "lib/Cognira ended",
                                                  "lib/Featrix -train", "lib/Intakor ", "lib/Watcher "}));
  EXPECT_EQ(sup_->table().size(), 3u);
  EXPECT_FALSE(sup_->flags().train);
  EXPECT_FALSE(later.mode_flags().Build_mode);
  std::string log = log_text();
  // find gives npos, the largest value, for an absent text, so the left text must be present for
  // the check to pass.
  EXPECT_LT(log.find("[-] Model files missing. Setting to Training mode."), log.find("[-] Training Mode set"));
  EXPECT_LT(log.find("[-] Root Cause training complete"), log.find("[-] Training complete!"));
  EXPECT_NE(out_.str().find("Training Mode set\n"), std::string::npos);
  EXPECT_NE(out_.str().find("Execute Mode set\nTraining complete!\n\n"), std::string::npos);
}

TEST_F(TrainingRuns, ModelsPresentAndTheNormalTypeMissingTrainOnlyTheRootCause) {
  stub("Cognira", 0);
  stub("Analyra", 0);
  // Any content will do here: this test sets up no key and no channels, and the file is expected
  // to stay as it is.
  root_.write("data/models/model_1", "m");
  LaterStages& later = make("on");
  later.decide_mode();
  ASSERT_TRUE(later.training_mode().ok()) << log_text();
  EXPECT_NE(root_.read("records").find("lib/Analyra ended"), std::string::npos);
  // Two lines fewer than with missing models, as Cognira has neither a start nor an end.
  EXPECT_EQ(records(5), (std::vector<std::string>{"lib/Analyra -train -redis=localhost:6399", "lib/Analyra ended",
                                                  "lib/Featrix -train", "lib/Intakor ", "lib/Watcher "}));
  EXPECT_EQ(root_.read("data/models/model_1"), "m");
  EXPECT_NE(out_.str().find("Root cause: training the Normal type from the machine's cycles; the learning "
                            "engine's models are kept\nExecute Mode set\nTraining complete!\n"),
            std::string::npos)
      << out_.str();
  EXPECT_NE(log_text().find("[-] Root Cause training complete"), std::string::npos);
}

TEST_F(TrainingRuns, ModelsPresentStartOnlyTheFirstPrograms) {
  // Cognira can be started here, so an unwanted engine run would leave its own lines in the
  // records instead of failing to launch.
  stub("Cognira", 0);
  root_.write("data/models/model_1", "m");
  LaterStages& later = make("off");
  later.decide_mode();
  ASSERT_TRUE(later.training_mode().ok());
  EXPECT_EQ(records(3), (std::vector<std::string>{"lib/Featrix -train", "lib/Intakor ", "lib/Watcher "}));
  EXPECT_NE(out_.str().find("Execute Mode set"), std::string::npos);
}

TEST_F(TrainingRuns, FailingEngineRunIsAStartUpFailure) {
  stub("Cognira", 1);
  LaterStages& later = make("off");
  later.decide_mode();
  auto st = later.training_mode();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "exit status 1");
  EXPECT_NE(out_.str().find("Training error! exit status 1"), std::string::npos);
  // The log line has no space after the exclamation mark, unlike the console line checked above.
  EXPECT_NE(log_text().find("[!] Training error!exit status 1"), std::string::npos);
  EXPECT_EQ(log_text().find("Training complete!"), std::string::npos);
}

// Ctrl+C reaches the training run together with the launcher: the run is
// stopped, not failed, once the agent's stop follows; a stop signal of the
// run's own is its failure.
TEST_F(TrainingRuns, ATrainingRunStoppedWithTheAgentIsNoTrainingError) {
  // Written by hand because stub can only end a run with an exit status. Here the shell sends
  // SIGINT to its own process id, so the run ends by a signal.
  root_.write("lib/Cognira", "#!/bin/sh\n[ \"$1\" = -train ] && kill -INT $$\nexec sleep 600\n");
  fs::permissions(root_.path() / "lib/Cognira", fs::perms(0755));
  // The stopped case must come first: out_ is shared by both passes, and the check that "Training
  // error!" is absent would fail once the second pass had printed it.
  for (bool stop_follows : {true, false}) {
    LaterStages& later = make("off");
    bool training_at_pause = false;
    // The stop arrives only at a pause, after the run has been started, which imitates the
    // launcher learning of Ctrl+C later than its child. The state is sampled before the stop, and
    // the last pause decides the value checked below.
    sleeper_.on_sleep = [&] {
      training_at_pause = later.training_running();
      if (stop_follows) sup_->clear_keep_alive();
    };
    later.decide_mode();
    auto st = later.training_mode();
    // The hook refers to this pass's locals, and end_application below may pause as well.
    sleeper_.on_sleep = nullptr;
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(training_at_pause);
    EXPECT_FALSE(later.training_running());
    if (stop_follows) {
      EXPECT_EQ(st.error().text, "training stopped");
      EXPECT_EQ(out_.str().find("Training error!"), std::string::npos) << out_.str();
      EXPECT_NE(log_text().find("[-] Training stopped (signal: interrupt)"), std::string::npos);
    } else {
      EXPECT_EQ(st.error().text, "signal: interrupt");
      EXPECT_NE(out_.str().find("Training error! signal: interrupt\n"), std::string::npos) << out_.str();
    }
    // Ends this pass's programs before the next make replaces the supervisor that knows them.
    // After the last pass the fixture's destructor calls it once more.
    sup_->end_application(0);
  }
}

// A set the engine could not load (another key, another channel list) is
// kept aside, not trained over.
TEST_F(TrainingRuns, ModelsThatDoNotFitAreMovedAsideBeforeTheTraining) {
  stub("Cognira", 0);
  root_.write("data/models/model_1", "not a model of this key");
  root_.write("data/models/2/model_1", "shift two");
  // The split counter and the one channel are what the model is checked against, next to the key;
  // they must be set before make.
  config_.AI_general.SplitCounter = 1;
  config_.Channels.resize(1);
  config_.Channels[0].ChanName = "flow";
  config_.Channels[0].Group = 1;
  LaterStages& later = make("off");
  SafeRedis::set_process_values("None", "aa:bb:cc:dd:ee:ff", "fit-test-key");
  ArgInputs inputs;
  inputs.key = "fit-test-key";
  // The key also goes to the supervisor, and this has to happen before decide_mode, which does the
  // fit check.
  sup_->set_arg_inputs(inputs);
  later.decide_mode();
  EXPECT_TRUE(later.mode_flags().Build_mode);
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(root_.path() / "data/models")) {
    // The rest of the folder name holds the time of the move, so the folder is found by its
    // prefix; rfind with position 0 tests only the beginning.
    if (e.path().filename().string().rfind("unfit-", 0) == 0) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  const std::string folder = "data/models/" + aside[0].filename().string();
  EXPECT_EQ(root_.read(folder + "/model_1"), "not a model of this key");
  EXPECT_FALSE(fs::exists(root_.path() / "data/models/model_1"));
  // Only the set in data/models itself is moved; the folder of shift 2 stays where it is.
  EXPECT_EQ(root_.read("data/models/2/model_1"), "shift two");
  // The message is checked in two pieces, leaving out the reason between them, so that its wording
  // can change freely.
  EXPECT_NE(out_.str().find("[!] Models do not fit the API key or the channel list (model file "
                            "data/models/model_1 "),
            std::string::npos)
      << out_.str();
  EXPECT_NE(out_.str().find("): they are moved to " + folder + "/ and trained anew.\nTraining Mode set\n"),
            std::string::npos)
      << out_.str();
}

// A mistyped key moved the set aside; at the next start with the right key
// the set is taken back instead of a training run, and the console says so.
TEST_F(TrainingRuns, ASetKeptAsideThatFitsNowIsTakenBackInsteadOfTraining) {
  stub("Cognira", 0);
  config_.AI_general.SplitCounter = 1;
  config_.Channels.resize(1);
  config_.Channels[0].ChanName = "flow";
  config_.Channels[0].Group = 1;
  SafeRedis::set_process_values("None", "aa:bb:cc:dd:ee:ff", "fit-test-key");
  // A real encrypted model, made with the right key and this device's address, so that the second
  // start can read it and the first, with another key, cannot.
  const std::string set = SafeRedis::encrypt_model_bytes(
                              SafeRedis::generate_key("fit-test-key", SafeRedis::device_mac_address()), "[0.250000]")
                              .value();
  root_.write("data/models/model_1", set);
  // An older set kept aside that does not fit this key either.
  root_.write("data/models/unfit-20200101-000000/model_1", "of another key");
  // Acts as one start of the launcher: new objects over the same model folder, with the key given
  // through the arguments. Returns whether that start wants to train.
  auto start_with = [&](const std::string& key) {
    LaterStages& later = make("off");
    ArgInputs inputs;
    inputs.key = key;
    sup_->set_arg_inputs(inputs);
    later.decide_mode();
    return later.mode_flags().Build_mode;
  };
  EXPECT_TRUE(start_with("mistyped-key"));
  EXPECT_FALSE(fs::exists(root_.path() / "data/models/model_1"));
  std::string first = out_.str();
  EXPECT_NE(first.find("/ and trained anew.\nTraining Mode set\n"), std::string::npos) << first;
  // Emptied so that the text after the second start holds that start alone; the check for its very
  // first words depends on it.
  out_.str("");

  EXPECT_FALSE(start_with("fit-test-key"));
  EXPECT_EQ(root_.read("data/models/model_1"), set);
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(root_.path() / "data/models")) {
    if (e.path().filename().string().rfind("unfit-", 0) == 0) aside.push_back(e.path().filename().string());
  }
  // The folder that was taken back is gone, while the older one, which does not fit, is left in
  // place.
  EXPECT_EQ(aside, std::vector<std::string>{"unfit-20200101-000000"});
  const std::string second = out_.str();
  EXPECT_EQ(second.rfind("[*] Models that fit the API key and the channel list, moved aside at an earlier start, are "
                         "taken back from data/models/unfit-",
                         0),
            0u)
      << second;
  EXPECT_NE(second.find("/: they are not trained anew.\n"), std::string::npos) << second;
  EXPECT_EQ(second.find("Training Mode set"), std::string::npos) << second;
  EXPECT_NE(log_text().find("are taken back from data/models/unfit-"), std::string::npos);
}

// A set that does not fit and cannot be kept aside (no folder of its own
// can be made) stops the start with a line that says what to do: nothing
// is trained over it.
TEST_F(TrainingRuns, ModelsThatCannotBeMovedAsideStopTheStart) {
  stub("Cognira", 0);
  root_.write("data/models/model_1", "not a model of this key");
  config_.AI_general.SplitCounter = 1;
  config_.Channels.resize(1);
  config_.Channels[0].ChanName = "flow";
  config_.Channels[0].Group = 1;
  // Every folder name the move could take within the coming minute is taken.
  const auto now = std::chrono::system_clock::now();
  // Covers 62 seconds, from one before now to 60 after, since the name depends on the second in
  // which the move happens. For each, the plain name and the suffixes "-2" up to kUnfitFolderTries
  // are taken, so every attempt finds its folder in use.
  for (int second = -1; second <= 60; ++second) {
    const std::string base = "data/models/" + unfit_folder_name(now + std::chrono::seconds(second));
    fs::create_directories(root_.path() / base);
    for (int i = 2; i <= kUnfitFolderTries; ++i) fs::create_directories(root_.path() / (base + "-" + std::to_string(i)));
  }
  LaterStages& later = make("off");
  SafeRedis::set_process_values("None", "aa:bb:cc:dd:ee:ff", "fit-test-key");
  ArgInputs inputs;
  inputs.key = "fit-test-key";
  sup_->set_arg_inputs(inputs);
  const std::string advice =
      "): nothing is trained over them. Move the files of data/models/ away, then start again.";
  try {
    later.decide_mode();
    // Does not end the test, so the checks after the try block still tell what happened to the
    // model file.
    ADD_FAILURE() << "the start went on:\n" << out_.str();
  } catch (const StartupFailure& failure) {
    const std::string what = failure.what();
    EXPECT_EQ(what.rfind("Models do not fit the API key or the channel list (model file data/models/model_1 ", 0), 0u)
        << what;
    EXPECT_NE(what.find(") and cannot be moved aside (no free folder "), std::string::npos) << what;
    // Checks that the message ends with the advice. The min keeps the subtraction from wrapping
    // round when the message is shorter: with 10 characters the start is 10 - 10 = 0, and the
    // comparison fails normally instead of substr throwing.
    EXPECT_EQ(what.substr(what.size() - std::min(what.size(), advice.size())), advice) << what;
    EXPECT_NE(out_.str().find("[!] " + what + "\n"), std::string::npos) << out_.str();
  }
  EXPECT_EQ(root_.read("data/models/model_1"), "not a model of this key");
  // The exception leaves decide_mode before the build mode is set, so a caller that catches it
  // does not find a training pending.
  EXPECT_FALSE(later.mode_flags().Build_mode);
  EXPECT_EQ(out_.str().find("Training Mode set"), std::string::npos) << out_.str();
  EXPECT_NE(log_text().find("and cannot be moved aside"), std::string::npos);
}

TEST_F(TrainingRuns, ShiftSwitchFilesTheSetStartsAnewAndTrainsANewShift) {
  stub("Cognira", 0);
  stub("Analyra", 0);
  root_.write("data/models/1/model_1", "shift one");
  LaterStages& later = make("off");
  // Has to come before decide_mode: it places the set of shift 1 in data/models, where the
  // decision looks for models.
  later.unpack_models();
  later.decide_mode();
  ASSERT_TRUE(later.training_mode().ok());
  ASSERT_EQ(records(3).size(), 3u);  // models of shift 1 in place: no training
  // Kept to show at the end that the switch started the first programs anew: the same path must
  // then have another process id.
  auto first_watcher = sup_->table().pids().at("lib/Watcher");

  ASSERT_TRUE(later.shifts().on_message("2"));
  ASSERT_TRUE(later.shift_changed());
  later.switch_shift();
  EXPECT_EQ(root_.read("data/models/1/model_1"), "shift one");
  // Shift 2 has no set of its own, and the file of shift 1 must not remain, or the new shift would
  // run on the old models. The stub engine writes no model, so nothing takes its place.
  EXPECT_FALSE(fs::exists(root_.path() / "data/models/model_1"));
  EXPECT_EQ(later.shifts().loaded(), "2");
  EXPECT_FALSE(later.shift_changed());
  // The records file keeps growing, so this counts from the test's start: 3 first programs, the
  // same 3 again, 2 lines of the Cognira run and 4 programs of the main list, 12 in all.
  std::vector<std::string> r = records(3 + 3 + 2 + 4);
  // Featrix has had its training start: a later start lacks "-train".
  EXPECT_NE(std::find(r.begin(), r.end(), "lib/Featrix "), r.end());
  EXPECT_NE(std::find(r.begin(), r.end(), "lib/Cognira -train -redis=localhost:6399"), r.end());
  EXPECT_NE(log_text().find("[-] Creating new models for shift: 2"), std::string::npos);
  auto pids = sup_->table().pids();
  EXPECT_EQ(pids.size(), 7u);  // first programs and the main list
  EXPECT_NE(pids.at("lib/Watcher"), first_watcher);
}

// Until the programs' starts say more, the spinner says which set the
// switch places, not that everything runs.
TEST_F(TrainingRuns, AShiftSwitchSaysOnTheSpinnerWhichSetItPlaces) {
  for (const char* p : {"Cognira", "Analyra"}) stub(p, 0);
  root_.write("data/models/1/model_1", "shift one");
  root_.write("data/models/2/model_1", "shift two");
  LaterStages& later = make("off");
  later.unpack_models();
  later.decide_mode();
  ASSERT_TRUE(later.training_mode().ok());
  // A text left from before the switch, so that a switch which failed to set its own would be seen
  // at the first pause.
  spinner_.set_text(" Everything started");
  std::vector<std::string> texts;
  // Notes the spinner's text at each pause; the first entry is what is shown before the programs'
  // starts write their own.
  sleeper_.on_sleep = [&] { texts.push_back(spinner_.text()); };
  ASSERT_TRUE(later.shifts().on_message("2"));
  ASSERT_TRUE(later.shift_changed());
  later.switch_shift();
  sleeper_.on_sleep = nullptr;
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), " Switching to the model set of shift 2");
  EXPECT_EQ(root_.read("data/models/model_1"), "shift two");
}

TEST_F(TrainingRuns, SecurityEditionSeedsItsKeysThenTrainsBesideItsPrograms) {
  TestSupport::RedisServer server;
  SafeRedis::set_process_values("None", "aa:bb:cc:dd:ee:ff", "seed-test-key");
  // These replace the stubs of the same names or add new ones, all staying alive; only Cognira
  // gets a training branch.
  for (const char* p : {"Inlane", "Normara", "Analyra", "Outlane", "Sensors"}) stub(p, -1);
  stub("Cognira", 0);
  Edition security;
  security.APM = false;
  security.Security = true;
  // Asks for training outright, so the run does not depend on which model files this edition looks
  // for.
  config_.AI_general.IsBuildModel = true;
  LaterStages& later = make("off", security);
  SafeRedis::RedisClient client(server.address());
  // Set before the mode is decided and the training starts, so that the stages have a connection
  // for the keys read back below.
  later.set_client(client);
  later.decide_mode();
  ASSERT_TRUE(later.training_mode().ok()) << log_text();

  // The other programs run beside the training run, so their records may
  // fall between its start and its end.
  const std::string rec = root_.read("records");
  // The line break belongs to the search: in this edition the run gets no "-redis=" argument after
  // "-security".
  const auto trained = rec.find("lib/Cognira -train -security\n");
  ASSERT_NE(trained, std::string::npos) << rec;
  EXPECT_NE(rec.find("lib/Cognira ended", trained), std::string::npos) << rec;
  // A failed read becomes "(missing)", which keeps an absent key apart from one stored empty, as
  // QVX is expected to be.
  auto get = [&](const std::string& key) {
    auto v = SafeRedis::Get(client, key, SafeRedis::Custom_decrypt);
    return v.ok() ? v.value() : "(missing)";
  };
  for (int i = 0; i <= 19; ++i) {
    // The numbering runs on across the two names: security_0 to security_13, then monitoring_14 to
    // monitoring_19, each with three keys, 60 in all.
    const std::string prefix = (i <= 13 ? "security_" : "monitoring_") + std::to_string(i);
    EXPECT_EQ(get(prefix + "_U"), "2") << prefix;
    EXPECT_EQ(get(prefix + "_L"), "0") << prefix;
    EXPECT_EQ(get(prefix + "_R"), "1") << prefix;
  }
  EXPECT_EQ(get("1_HS"), "1");
  EXPECT_EQ(get("2_HS"), "1");
  EXPECT_EQ(get("QVX"), "");
  EXPECT_EQ(get("HS_Reset"), "1");
  // Three reads joined into one comparison in the order R, U, L, so "1", "2" and "0" give "120".
  EXPECT_EQ(get("Normara_R") + get("Normara_U") + get("Normara_L"), "120");
  EXPECT_EQ(get("Quorvex_Nano_TS"), fixed_instant_text());
  // Nothing in plain: every key went through the wrapper.
  auto plain = server.command({"EXISTS", "HS_Reset"});
  // get found a value for this name just above, so the wrapper changes the key's name too, not
  // only its value.
  EXPECT_EQ(plain, "0");
  // The first programs and the five programs started beside the run.
  EXPECT_EQ(sup_->table().size(), 7u);
  EXPECT_NE(out_.str().find("Cognira starting training"), std::string::npos);
  EXPECT_NE(log_text().find("[-] Training started"), std::string::npos);
}

}  // namespace
}  // namespace launcher
