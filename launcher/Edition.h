#pragma once
// The launcher's edition: eight build-time switches, and every decision that
// depends on them as a pure function of one Edition record. The installed
// binary uses built_edition(); the tests pass any record they like, so one
// test binary covers every edition.

#include <chrono>
#include <string>
#include <vector>

namespace launcher {

struct Edition {
  bool APM = true;
  bool AppPM = false;
  bool Security = false;
  bool Tessary = false;
  bool NQOS = false;
  bool LOCAL_ONLY = false;
  bool NO_Inlet = false;
  bool CV = false;
};

// The edition this binary was built as (the QVX_EDITION_* CMake options).
Edition built_edition();

// Short description for logs and tests, e.g. "APM" or "APM+AppPM+LOCAL_ONLY".
std::string describe(const Edition& e);

// The default edition: the six programs run as the APM pipeline with the
// watchdog and the exporter (no switch on that changes the child set).
bool runs_apm_pipeline(const Edition& e);

// ---- start-up ---------------------------------------------------------------

enum class WorkDirRule {
  ExecutableParent,  // parent of the directory holding the executable (links resolved)
  ArgvParent,        // parent of dirname(argv[0]), made absolute
  Unchanged,         // stay where started
};
WorkDirRule working_dir_rule(const Edition& e);

// Environment overrides and the agent-enable check of the local-only product.
bool applies_local_overrides(const Edition& e);
// The library switch `security` is forced on.
bool forces_security_switch(const Edition& e);
// The library switch `crypto` is forced to the pass-through value.
bool forces_pass_through(const Edition& e);
// Redis is built from its source archive before the bring-up.
bool builds_redis_from_source(const Edition& e);
// Program files are made executable before they are run.
bool makes_files_executable(const Edition& e);
// The local console task is started after the Redis bring-up.
bool starts_console_task(const Edition& e);
// The Java check and the console itself (they also need the `console` option).
bool uses_console(const Edition& e, bool console_option);
// `Leader_Status` is simply set to "master" (no election).
bool sets_leader_master(const Edition& e);
// Leader election runs.
bool runs_leader_election(const Edition& e);
// Model sets move per shift (placed at start, filed at the stop).
bool moves_shift_models(const Edition& e);
// The training-or-execution decision runs at start.
bool decides_training(const Edition& e);
// The log purge and the restart-command listener run.
bool runs_purge_and_restart_listener(const Edition& e);
// The shift listener runs.
bool runs_shift_listener(const Edition& e);
// The child table is reported to the watchdog on `module_status`.
bool reports_to_watcher(const Edition& e);
// The 2 s pause before the main list.
bool pauses_before_main_list(const Edition& e);
// `config/apm-config.json` is laid over the configuration.
bool reads_apm_overlay(const Edition& e);

// How step "start the main list" goes.
enum class MainStart {
  StartList,       // startEverySubprocess on the list
  SecurityStart,   // the list when the table holds < 4 entries, else lib/Cognira alone
  Nothing,         // nothing more is started
};
MainStart main_start(const Edition& e);
// After the main list: write the fixed heartbeat text to Quorvex_Nano_TS.
bool stamps_heartbeat_after_start(const Edition& e);

// ---- children ---------------------------------------------------------------

// The main child list. `tessary_exporter_mode` is Outlane.TessaryExporter.Mode;
// `featrix_in_table` says whether the child table already holds lib/Featrix.
// Texts the rules print go to `notices` (may be null).
std::vector<std::string> main_child_list(const Edition& e, int tessary_exporter_mode,
                                         bool featrix_in_table,
                                         std::vector<std::string>* notices = nullptr);

// The first programs started before the main list (the table they form is
// what the main list is started into).
std::vector<std::string> first_programs(const Edition& e);

// The pause before starting `path`.
std::chrono::seconds pause_before_start(const Edition& e, const std::string& path);

// The death of this child ends the agent.
bool death_stops_agent(const Edition& e, const std::string& path);
// The watch loop checks for a shift change after each live child.
bool checks_shift_change(const Edition& e);

// The programs this edition starts: its first programs and every program
// its main list can hold (sorted, each once). A restart command may name
// only one of these, or a path already in the child table.
std::vector<std::string> restartable_paths(const Edition& e);

// ---- console ----------------------------------------------------------------

// What the console says once the main list runs: the programs running
// (`running`: the child table's paths) and what the edition's use case
// waits for before it shows its output. Nothing for the APM edition, whose
// programs say it themselves.
std::vector<std::string> started_lines(const Edition& e, const std::vector<std::string>& running);

// ---- banner -----------------------------------------------------------------

struct Banner {
  std::string printed;     // standard output ("" = nothing)
  std::string alert_line;  // the launcher log at level Alert ("" = none)
};
// The machine this binary was built for, as the banner names it: "amd64",
// "386", "arm64" or "arm" (the 32-bit boards); "unknown" for any other.
std::string built_machine();
// The edition's banner; its log line names `machine` after "linux".
Banner banner(const Edition& e, const std::string& version, const std::string& machine = built_machine());

}  // namespace launcher
