// The edition table: which children each edition starts, in which order,
// with which exact command lines, and the other edition-dependent decisions.

#include <gtest/gtest.h>

#include <functional>

#include "ChildCommand.h"
#include "Edition.h"
#include "support/TempDir.h"

namespace launcher {
namespace {

// Pins what each edition starts, with which arguments and environment, and the yes-or-no decisions
// that depend on the edition flags. The small helpers build an `Edition` per variant, and most
// tests hand those values straight to the functions under test. For the command lines,
// `start_sequence` takes the program lists, passes each entry through `child_command` and flattens
// the result with `render`, so that one string comparison covers program, arguments and
// environment. `child_command` changes the `ArgFlags` it is given, so the order of calls on one
// flags object is part of what is tested.
Edition apm() { return Edition{}; }
Edition default_edition() {
  Edition e;
  e.AppPM = true;
  return e;
}
Edition nqos() {
  Edition e;
  e.NQOS = true;
  return e;
}
Edition tessary() {
  Edition e;
  e.Tessary = true;
  return e;
}
Edition security() {
  Edition e;
  // Clearing APM matters: with APM and Security both set, `main_start` gives `Nothing` instead of
  // `SecurityStart`.
  e.APM = false;
  e.Security = true;
  return e;
}
Edition vision() {
  Edition e;
  e.APM = false;
  e.CV = true;
  return e;
}
Edition local_only(bool no_inlet) {
  // Starts from the default edition, so AppPM stays set; LOCAL_ONLY without it leads to another
  // working directory rule.
  Edition e = default_edition();
  e.LOCAL_ONLY = true;
  e.NO_Inlet = no_inlet;
  return e;
}

// "program arg arg {api_key=K}" for one command.
std::string render(const ChildCommand& c) {
  // The braces keep environment entries apart from arguments, so a key that moves from one to the
  // other changes the string and fails the comparison.
  std::string out = c.program;
  for (const auto& a : c.args) out += " " + a;
  for (const auto& [k, v] : c.env) out += " {" + k + "=" + v + "}";
  return out;
}

struct Case {
  const char* name;
  Edition edition;
  // Value 1 cuts the APM edition's main list down to the exporter; the security edition starts the
  // same programs either way.
  int mode = 0;
  // With "None" no crypto argument appears in the expected lines.
  std::string crypto = "None";
  bool network = false;
  bool console = false;
  bool build_mode = false;
  std::vector<std::string> expected;  // first programs, then the main list
};

// The first programs and the main list as the launcher starts them: the
// flags carry over from one start to the next, and `train` is cleared once
// the first programs are started.
std::vector<std::string> start_sequence(const Case& c) {
  // `root` stays unset, so no file is looked up, and `lib/Inlane` is expected with the key on its
  // command line.
  ArgInputs in;
  in.key = "K";
  in.port = "5005";
  in.autotuner = "run7";
  in.network = c.network;
  in.console = c.console;
  in.crypto = c.crypto;
  // One object serves both loops, because `child_command` records in it that the engine has been
  // started. That is why the default edition expects `lib/Cognira` first with `-train` and then
  // without.
  ArgFlags flags;
  flags.Build_mode = c.build_mode;
  std::vector<std::string> out;
  for (const auto& p : first_programs(c.edition)) out.push_back(render(child_command(c.edition, p, in, flags)));
  flags.train = false;
  // The `false` says that `lib/Featrix` is not running yet; `true` would shorten the Tessary list.
  for (const auto& p : main_child_list(c.edition, c.mode, false)) {
    out.push_back(render(child_command(c.edition, p, in, flags)));
  }
  return out;
}

TEST(EditionTable, ChildrenAndExactCommandLinesPerEdition) {
  // The rows also fix which program does not get an option. With the network switch on,
  // `lib/Watcher` and `lib/Sensors` still lack `-network`, and the console options go to
  // `lib/Sensors` alone. In Tessary just `lib/Analyra` gets the autotuner, and `lib/Intakor` gets
  // the redis address but no crypto. The form differs as well: Tessary writes `-crypto=X`, APM
  // `-crypto X`, and the vision edition's `lib/Inlet` takes both.
  const std::vector<Case> cases = {
      {"APM", apm(), 0, "None", false, false, false,
       {"lib/Intakor", "lib/Featrix -train {api_key=K}", "lib/Watcher", "lib/Cognira", "lib/Analyra",
        "lib/Dispatra", "lib/Exporter -QVX_API_KEY K"}},
      {"APM, exporter mode 1", apm(), 1, "None", false, false, false,
       {"lib/Intakor", "lib/Featrix -train {api_key=K}", "lib/Watcher", "lib/Exporter -QVX_API_KEY K"}},
      {"APM, pass-through", apm(), 0, "QUORVEX_580", false, false, false,
       {"lib/Intakor -crypto QUORVEX_580", "lib/Featrix -train -crypto QUORVEX_580 {api_key=K}",
        "lib/Watcher -crypto QUORVEX_580", "lib/Cognira -crypto QUORVEX_580",
        "lib/Analyra -crypto QUORVEX_580", "lib/Dispatra -crypto QUORVEX_580",
        "lib/Exporter -QVX_API_KEY K -crypto QUORVEX_580"}},
      {"NQOS", nqos(), 0, "None", false, false, false,
       {"lib/Intakor", "lib/Featrix -train -nqos {api_key=K}", "lib/Watcher", "lib/Cognira -nqos",
        "lib/Analyra -nqos", "lib/Dispatra -nqos", "lib/Exporter -QVX_API_KEY K"}},
      {"Tessary", tessary(), 0, "QUORVEX_580", false, false, false,
       {"lib/Analyra -tessary -crypto=QUORVEX_580 -redis=localhost:5005 -autotuner=run7",
        "lib/Cognira -crypto=QUORVEX_580 -redis=localhost:5005",
        "lib/Featrix -crypto=QUORVEX_580 -redis=localhost:5005 {api_key=K}",
        "lib/Intakor -redis=localhost:5005"}},
      {"default", default_edition(), 0, "None", false, false, false,
       {"lib/Watcher", "lib/Dispatra_Alert", "lib/Dispatra_Output", "lib/Cognira -dynamic -train",
        "lib/Cognira -dynamic", "lib/Aggregator", "lib/Intakor"}},
      {"default, local only", local_only(false), 0, "None", false, false, false,
       {"lib/Watcher", "lib/Dispatra_Alert", "lib/Dispatra_Output", "lib/Cognira -dynamic -train",
        "lib/Cognira -dynamic", "lib/Intakor", "lib/Exporter -QVX_API_KEY K"}},
      {"default, local only, no inlet", local_only(true), 0, "None", false, false, false,
       {"lib/Watcher", "lib/Dispatra_Alert", "lib/Dispatra_Output", "lib/Cognira -dynamic -train",
        "lib/Cognira -dynamic", "lib/Exporter -QVX_API_KEY K"}},
      {"security", security(), 0, "None", false, false, false,
       {"lib/Inlane -QVX_API_KEY K -security", "lib/Watcher -security", "lib/Normara -security",
        "lib/Cognira -security", "lib/Analyra -security", "lib/Outlane -security",
        "lib/Sensors -security", "lib/Exporter -QVX_API_KEY K -security"}},
      {"security, network", security(), 0, "None", true, false, false,
       {"lib/Inlane -QVX_API_KEY K -security -network", "lib/Watcher -security",
        "lib/Normara -security -network", "lib/Cognira -security -network",
        "lib/Analyra -security -network", "lib/Outlane -security -network", "lib/Sensors -security",
        "lib/Exporter -QVX_API_KEY K -security -network"}},
      {"security, console, exporter mode 1", security(), 1, "None", true, true, false,
       {"lib/Inlane -QVX_API_KEY K -security -network", "lib/Watcher -security",
        "lib/Normara -security -network", "lib/Cognira -security -network",
        "lib/Analyra -security -network", "lib/Outlane -security -network",
        "lib/Sensors -security -console -console.port=8989",
        "lib/Exporter -QVX_API_KEY K -security -network"}},
      {"vision, training, pass-through", vision(), 0, "QUORVEX_580", false, false, true,
       {"lib/Inlet -crypto=QUORVEX_580 -cv -train -crypto QUORVEX_580", "lib/Watcher -crypto QUORVEX_580",
        "python3 lib/engine.py -crypto QUORVEX_580",
        "lib/Dispatra -crypto=QUORVEX_580 -cv -crypto QUORVEX_580", "lib/Exporter -crypto QUORVEX_580"}},
  };
  for (const auto& c : cases) {
    // Whole vectors are compared, so a missing, extra or swapped start fails as surely as a wrong
    // argument.
    EXPECT_EQ(start_sequence(c), c.expected) << c.name;
  }
}

TEST(EditionTable, TessaryListShrinksOnceFeatrixRuns) {
  // The table's Tessary row starts four programs; here `lib/Featrix` and `lib/Intakor` drop out.
  EXPECT_EQ(main_child_list(tessary(), 0, true),
            (std::vector<std::string>{"lib/Analyra", "lib/Cognira"}));
}

TEST(EditionTable, SecurityNoticesKeepTheList) {
  Edition s = security();
  s.Tessary = true;
  std::vector<std::string> notices;
  // Mode 1 and the Tessary flag are both refused, and each refusal adds one notice, the one for
  // the mode first. The pointer is optional; `start_sequence` leaves it out.
  auto list = main_child_list(s, 1, false, &notices);
  EXPECT_EQ(list.size(), 6u);
  EXPECT_EQ(notices, (std::vector<std::string>{
                         "Can not run Debug mode with Security - Executing Normal operation",
                         "Can not run Tessary mode with Security - Executing Normal operation"}));
}

TEST(EditionTable, RestartsNameOnlyThisEditionsPrograms) {
  using List = std::vector<std::string>;
  // The names come sorted, not in start order, so a change to the start order alone leaves these
  // lists as they are.
  EXPECT_EQ(restartable_paths(apm()), (List{"lib/Analyra", "lib/Cognira", "lib/Dispatra", "lib/Exporter",
                                             "lib/Featrix", "lib/Intakor", "lib/Watcher"}));
  EXPECT_EQ(restartable_paths(security()), (List{"lib/Analyra", "lib/Cognira", "lib/Exporter", "lib/Inlane",
                                                 "lib/Normara", "lib/Outlane", "lib/Sensors", "lib/Watcher"}));
  // The Python program is named with a hyphen here, `python3-lib/engine.py`, while its command
  // line has a blank in that place.
  EXPECT_EQ(restartable_paths(vision()),
            (List{"lib/Dispatra", "lib/Exporter", "lib/Inlet", "lib/Watcher", "python3-lib/engine.py"}));
}

TEST(EditionTable, OnlyTheFirstEngineStartTrains) {
  ArgInputs in;
  ArgFlags flags;
  Edition e = default_edition();
  EXPECT_EQ(render(child_command(e, "lib/Cognira", in, flags)), "lib/Cognira -dynamic -train");
  // `child_command` clears the flag itself through the reference. A caller must therefore keep the
  // same `ArgFlags` across restarts; with a fresh one the engine would train again.
  EXPECT_FALSE(flags.firstEngine);
  // A later start (restart, backslash form) of the engine does not train.
  EXPECT_EQ(render(child_command(e, "lib\\Cognira.exe", in, flags)), "lib\\Cognira.exe -dynamic");
}

TEST(EditionTable, OwnProgramsNeverCarryTheKeyOnTheirCommandLine) {
  ArgInputs in;
  in.key = "secret-key";
  for (Edition e : {apm(), nqos(), tessary(), security(), default_edition(), vision()}) {
    // `lib/Exporter` and `lib/Inlane` are absent because, going by name alone, they do take the
    // key as an argument.
    for (const char* path : {"lib/Intakor", "lib/Featrix", "lib/Cognira", "lib/Analyra", "lib/Dispatra"}) {
      // Fresh flags for each command, so that every one is built as a first start.
      ArgFlags flags;
      ChildCommand c = child_command(e, path, in, flags);
      // Searching inside each argument also catches a key joined to an option, as in
      // `-option=key`.
      for (const auto& a : c.args) EXPECT_EQ(a.find("secret-key"), std::string::npos) << path;
    }
  }
}

// The security edition starts this system's feature shaping as lib/Inlane
// (a link to it): the key goes into its environment as into every program
// of ours. A real outside program at that path, or one that cannot be
// looked up, takes it on its command line.
TEST(EditionTable, OwnProgramsUnderAnotherNameGetTheKeyInTheirEnvironment) {
  namespace fs = std::filesystem;
  using Plant = std::function<void(const TestSupport::TempDir&)>;
  const std::string own = "lib/Inlane -security {api_key=K}";
  const std::string outside = "lib/Inlane -QVX_API_KEY K -security";
  struct Case {
    const char* name;
    // Runs once `lib/Featrix` exists, since a hard link needs its target to be there already.
    Plant plant;
    std::string expected;
  } cases[] = {
      {"a link to ours", [](const auto& r) { fs::create_symlink("Featrix", r.path() / "lib/Inlane"); }, own},
      {"a link to a link to ours",
       [](const auto& r) {
         // A relative target is resolved from the directory of the link, so this means
         // `lib/Featrix` under the root.
         fs::create_symlink("Featrix", r.path() / "lib/Shaping");
         fs::create_symlink(r.path() / "lib/Shaping", r.path() / "lib/Inlane");
       },
       own},
      {"a hard link to ours", [](const auto& r) { fs::create_hard_link(r.path() / "lib/Featrix", r.path() / "lib/Inlane"); },
       own},
      {"an outside program with our bytes", [](const auto& r) { r.write("lib/Inlane", "#!/bin/sh\nexit 0\n"); }, outside},
      {"a link to an outside program",
       [](const auto& r) {
         r.write("lib/Other", "#!/bin/sh\nexit 1\n");
         fs::create_symlink("Other", r.path() / "lib/Inlane");
       },
       outside},
      {"a link to nothing", [](const auto& r) { fs::create_symlink("Missing", r.path() / "lib/Inlane"); }, outside},
      {"no file", [](const auto&) {}, outside},
  };
  for (const auto& c : cases) {
    // A new directory for each row: the rows plant at the same path, and creating a link where one
    // already exists throws.
    TestSupport::TempDir root;
    // The same bytes as in the row with the outside program. A comparison by content would take
    // that program for ours; what counts is that the path leads to the same file.
    root.write("lib/Featrix", "#!/bin/sh\nexit 0\n");
    c.plant(root);
    ArgInputs in;
    in.key = "K";
    in.root = root.path();
    ArgFlags flags;
    EXPECT_EQ(render(child_command(security(), "lib/Inlane", in, flags)), c.expected) << c.name;
  }
  // The exporter's rule too; without a root the names alone decide.
  TestSupport::TempDir root;
  root.write("lib/Dispatra", "#!/bin/sh\nexit 0\n");
  fs::create_symlink("Dispatra", root.path() / "lib/Exporter");
  ArgInputs in;
  in.key = "K";
  ArgFlags flags;
  EXPECT_EQ(render(child_command(apm(), "lib/Exporter", in, flags)), "lib/Exporter -QVX_API_KEY K");
  // Nothing but the root changes between the two checks, yet the key moves from the arguments into
  // the environment, because the link to `lib/Dispatra` can now be followed.
  in.root = root.path();
  EXPECT_EQ(render(child_command(apm(), "lib/Exporter", in, flags)), "lib/Exporter {api_key=K}");
}

TEST(EditionTable, DebugLinesMaskTheKey) {
  // Covers both ways to pass the value: as the argument after the option and joined to it by an
  // equals sign. The `-x` between them must come through untouched.
  ChildCommand c{"lib/Exporter", {"-QVX_API_KEY", "secret", "-x", "-QVX_API_KEY=secret"}, {}};
  std::string shown = masked_command_line(c);
  EXPECT_EQ(shown.find("secret"), std::string::npos);
  // Eight stars stand for a six-letter value, so the mask does not give away its length.
  EXPECT_EQ(shown, "lib/Exporter -QVX_API_KEY ******** -x -QVX_API_KEY=********");
}

TEST(EditionDecisions, WorkingDirectoryRule) {
  EXPECT_EQ(working_dir_rule(apm()), WorkDirRule::Unchanged);
  EXPECT_EQ(working_dir_rule(default_edition()), WorkDirRule::ExecutableParent);
  EXPECT_EQ(working_dir_rule(local_only(false)), WorkDirRule::ExecutableParent);
  EXPECT_EQ(working_dir_rule(vision()), WorkDirRule::ArgvParent);
  // AppPM without Security gives `ExecutableParent` above; with Security and APM also set, the
  // directory is left alone.
  Edition sec_apppm = security();
  sec_apppm.APM = true;
  sec_apppm.AppPM = true;
  EXPECT_EQ(working_dir_rule(sec_apppm), WorkDirRule::Unchanged);
  EXPECT_EQ(working_dir_rule(security()), WorkDirRule::ArgvParent);
  // With Security cleared too, neither APM, Security, AppPM nor CV is set, which shows the
  // fallback, `ArgvParent`. LOCAL_ONLY turns that into `Unchanged`, but does not override AppPM's
  // rule.
  Edition bare = security();
  bare.Security = false;
  EXPECT_EQ(working_dir_rule(bare), WorkDirRule::ArgvParent);
  Edition bare_local = bare;
  bare_local.LOCAL_ONLY = true;
  EXPECT_EQ(working_dir_rule(bare_local), WorkDirRule::Unchanged);
}

TEST(EditionDecisions, StartUpStepsPerEdition) {
  // APM edition: restart listener and purge, shift listener, training decision,
  // watchdog reports; no election, no console.
  EXPECT_TRUE(runs_purge_and_restart_listener(apm()));
  EXPECT_TRUE(runs_shift_listener(apm()));
  EXPECT_TRUE(decides_training(apm()));
  EXPECT_TRUE(reports_to_watcher(apm()));
  EXPECT_FALSE(runs_leader_election(apm()));
  // Even with the console option given, the APM edition has none.
  EXPECT_FALSE(uses_console(apm(), true));
  EXPECT_EQ(main_start(apm()), MainStart::StartList);
  // Default edition: no restart listener, election, overlay.
  EXPECT_FALSE(runs_purge_and_restart_listener(default_edition()));
  EXPECT_TRUE(runs_leader_election(default_edition()));
  EXPECT_TRUE(reads_apm_overlay(default_edition()));
  EXPECT_TRUE(sets_leader_master(local_only(false)));
  EXPECT_TRUE(builds_redis_from_source(local_only(false)));
  // Tessary: no chmod, no reports, no pause, the heartbeat stamp, any death stops.
  EXPECT_FALSE(makes_files_executable(tessary()));
  EXPECT_FALSE(reports_to_watcher(tessary()));
  EXPECT_FALSE(pauses_before_main_list(tessary()));
  EXPECT_TRUE(stamps_heartbeat_after_start(tessary()));
  // In the APM edition the end of `lib/Watcher` stops the agent and that of `lib/Dispatra` does
  // not; here an ordinary program is enough.
  EXPECT_TRUE(death_stops_agent(tessary(), "lib/Analyra"));
  EXPECT_TRUE(forces_pass_through(tessary()));
  // Security: forced switch, console with the option, the special start.
  EXPECT_TRUE(forces_security_switch(security()));
  EXPECT_TRUE(uses_console(security(), true));
  EXPECT_FALSE(uses_console(security(), false));
  EXPECT_EQ(main_start(security()), MainStart::SecurityStart);
  Edition both = security();
  both.APM = true;
  EXPECT_EQ(main_start(both), MainStart::Nothing);
  EXPECT_EQ(main_start(vision()), MainStart::StartList);
}

TEST(EditionDecisions, PausesAndDeaths) {
  EXPECT_EQ(pause_before_start(apm(), "lib/Analyra").count(), 0);
  // The same program waits 10 here and 0 in the APM edition, so the pause depends on edition and
  // program together.
  EXPECT_EQ(pause_before_start(security(), "lib/Analyra").count(), 10);
  EXPECT_EQ(pause_before_start(apm(), "lib/Cognira").count(), 1);
  EXPECT_TRUE(death_stops_agent(apm(), "lib/Watcher"));
  // The form with a backslash and `.exe` must be recognized as the same program.
  EXPECT_TRUE(death_stops_agent(apm(), "lib\\Watcher.exe"));
  EXPECT_FALSE(death_stops_agent(apm(), "lib/Dispatra"));
}

// Once the main list runs, the security and vision editions say what runs
// and what their output waits for; the APM edition's programs say what
// they wait for themselves, and the launcher where the records go.
TEST(EditionDecisions, StartedLinesSayWhatRunsAndWhatTheOutputWaitsFor) {
  const auto apm_lines = started_lines(apm(), {"lib/Cognira"});
  // ASSERT rather than EXPECT, because the indexing below would read past the end of a shorter
  // vector.
  ASSERT_EQ(apm_lines.size(), 1u);
  // `rfind` with position 0 can match just at the start, so this is a prefix check.
  EXPECT_EQ(apm_lines[0].rfind("[*] Output: APM_SYNC_JSON ", 0), 0u) << apm_lines[0];
  EXPECT_NE(apm_lines[0].find("APM_ASYNC_JSON"), std::string::npos);
  EXPECT_NE(apm_lines[0].find("data/Exporter/messages.log"), std::string::npos);
  const auto security_lines = started_lines(security(), {"lib/Analyra", "lib/Outlane"});
  ASSERT_EQ(security_lines.size(), 4u);
  EXPECT_EQ(security_lines[0], "[*] Running: lib/Analyra, lib/Outlane");
  EXPECT_NE(security_lines[1].find("first health result"), std::string::npos);
  EXPECT_NE(security_lines[2].find("monitoring_14_UB"), std::string::npos);
  // The list holds the hyphenated restart name, and the line shown must turn it back into `python3
  // lib/engine.py`.
  const auto vision_lines = started_lines(vision(), {"lib/Dispatra", "python3-lib/engine.py"});
  ASSERT_EQ(vision_lines.size(), 2u);
  EXPECT_EQ(vision_lines[0], "[*] Running: lib/Dispatra, python3 lib/engine.py");
  EXPECT_NE(vision_lines[1].find("ComputerVisionOutput"), std::string::npos);
}

TEST(EditionDecisions, BannerPerEdition) {
  EXPECT_EQ(banner(apm(), "1.5.2", "arm").printed, "Quorvex APM 1.5.2\n");
  EXPECT_EQ(banner(apm(), "1.5.2", "arm").alert_line,
            "Quorvex Asset Performance Monitoring Agent 1.5.2 - Release linux arm");
  // No machine is passed, so the built one is used. Tessary prints its name without the version
  // and has no alert line.
  Banner t = banner(tessary(), "1.5.2");
  EXPECT_EQ(t.printed, "Quorvex Tessary\n");
  EXPECT_TRUE(t.alert_line.empty());
  EXPECT_TRUE(banner(vision(), "1.5.2").printed.empty());
  EXPECT_NE(banner(security(), "1.5.2", "amd64").alert_line.find("1.5.2 - Release linux amd64"), std::string::npos);
}

// The banner's log line names the machine the launcher was built for, not
// always the boards' one.
TEST(EditionDecisions, BannerNamesTheMachineBuiltFor) {
#if defined(__x86_64__)
  const char* expected = "amd64";
#elif defined(__aarch64__)
  const char* expected = "arm64";
#elif defined(__arm__)
  const char* expected = "arm";
#elif defined(__i386__)
  const char* expected = "386";
#else
  const char* expected = "unknown";
#endif
  // The macros describe the compiler's target, so a cross-build expects the machine it is built
  // for, not the one that compiles it.
  EXPECT_EQ(built_machine(), expected);
  // Leaving out the machine must give the same name as `built_machine()`.
  const std::string line = banner(apm(), "1.5.2").alert_line;
  EXPECT_EQ(line, std::string("Quorvex Asset Performance Monitoring Agent 1.5.2 - Release linux ") + expected);
}

}  // namespace
}  // namespace launcher
