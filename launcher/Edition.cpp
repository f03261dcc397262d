/*
 * Turns the build switches into the launcher's decisions: working directory, which services run,
 * which programs start and in what order, and what the console says. Switch combinations are not
 * checked against each other, so where several are on, the order of the tests decides, above all
 * in main_child_list, first_programs and banner. restartable_paths is built from the two program
 * lists, so a program added to either also becomes restartable.
 */
#include "Edition.h"

#include <algorithm>

namespace launcher {

// A macro that is not defined leaves the default from Edition, where only APM is on. Leaving APM
// therefore takes QVX_EDITION_APM defined as 0, not merely undefined.
Edition built_edition() {
  Edition e;
#ifdef QVX_EDITION_APM
  e.APM = QVX_EDITION_APM;
#endif
#ifdef QVX_EDITION_AppPM
  e.AppPM = QVX_EDITION_AppPM;
#endif
#ifdef QVX_EDITION_Security
  e.Security = QVX_EDITION_Security;
#endif
#ifdef QVX_EDITION_Tessary
  e.Tessary = QVX_EDITION_Tessary;
#endif
#ifdef QVX_EDITION_NQOS
  e.NQOS = QVX_EDITION_NQOS;
#endif
#ifdef QVX_EDITION_LOCAL_ONLY
  e.LOCAL_ONLY = QVX_EDITION_LOCAL_ONLY;
#endif
#ifdef QVX_EDITION_NO_Inlet
  e.NO_Inlet = QVX_EDITION_NO_Inlet;
#endif
#ifdef QVX_EDITION_CV
  e.CV = QVX_EDITION_CV;
#endif
  return e;
}

std::string describe(const Edition& e) {
  std::string out;
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    // The plus sign goes in only before a second or later name, so APM with CV gives "APM+CV" and
    // APM alone gives "APM".
    if (!out.empty()) out += '+';
    out += name;
  };
  add(e.APM, "APM");
  add(e.AppPM, "AppPM");
  add(e.Security, "Security");
  add(e.Tessary, "Tessary");
  add(e.NQOS, "NQOS");
  add(e.LOCAL_ONLY, "LOCAL_ONLY");
  add(e.NO_Inlet, "NO_Inlet");
  add(e.CV, "CV");
  return out.empty() ? "none" : out;
}

// The default APM edition stays where it was started, and Security alone uses the parent taken
// from argv. With APM and AppPM on, Security off selects the executable's parent and Security on
// leaves the directory unchanged.
WorkDirRule working_dir_rule(const Edition& e) {
  if (e.APM && e.AppPM && !e.Security) return WorkDirRule::ExecutableParent;
  if (!e.AppPM && !e.APM && !e.LOCAL_ONLY) return WorkDirRule::ArgvParent;
  return WorkDirRule::Unchanged;
}

bool applies_local_overrides(const Edition& e) {
  return e.APM && e.AppPM && e.LOCAL_ONLY && !e.Security;
}
bool forces_security_switch(const Edition& e) { return !e.APM && e.Security; }
// LOCAL_ONLY and NO_Inlet are not tested, so APM with either of them still counts as the pipeline.
bool runs_apm_pipeline(const Edition& e) {
  return e.APM && !e.AppPM && !e.Security && !e.Tessary && !e.NQOS && !e.CV;
}

bool forces_pass_through(const Edition& e) { return e.Tessary; }
// Shares the condition of the local overrides, so a change there also changes when Redis is built.
bool builds_redis_from_source(const Edition& e) { return applies_local_overrides(e); }
bool makes_files_executable(const Edition& e) { return !e.Tessary; }
bool starts_console_task(const Edition& e) { return !e.APM && e.Security; }
bool uses_console(const Edition& e, bool console_option) {
  return !e.APM && e.Security && console_option;
}
bool sets_leader_master(const Edition& e) { return e.APM && e.AppPM && e.LOCAL_ONLY; }
// With APM and AppPM on, LOCAL_ONLY picks exactly one of this and sets_leader_master; without
// both, neither applies.
bool runs_leader_election(const Edition& e) { return e.APM && e.AppPM && !e.LOCAL_ONLY; }
bool moves_shift_models(const Edition& e) { return e.APM && !e.Security; }
bool decides_training(const Edition& e) { return !e.AppPM; }
bool runs_purge_and_restart_listener(const Edition& e) { return !e.Tessary && !e.AppPM; }
bool runs_shift_listener(const Edition& e) { return e.APM && !e.Security && !e.Tessary; }
bool reports_to_watcher(const Edition& e) { return !e.Tessary; }
bool pauses_before_main_list(const Edition& e) { return !e.Tessary; }
bool reads_apm_overlay(const Edition& e) { return e.APM && e.AppPM; }

// APM and Security cancel each other out: with both on, or with both off and CV off, nothing more
// is started. CV matters only when both are off.
MainStart main_start(const Edition& e) {
  if (!e.CV || e.APM || e.Security) {
    if (e.APM && !e.Security) return MainStart::StartList;
    if (e.Security && !e.APM) return MainStart::SecurityStart;
    return MainStart::Nothing;
  }
  return MainStart::StartList;  // vision: CV on, APM and Security off
}

bool stamps_heartbeat_after_start(const Edition& e) {
  // The APM test is needed because the vision edition also gets StartList.
  return main_start(e) == MainStart::StartList && e.APM && !e.Security && e.Tessary;
}

std::vector<std::string> main_child_list(const Edition& e, int tessary_exporter_mode,
                                         bool featrix_in_table,
                                         std::vector<std::string>* notices) {
  auto notice = [&](const char* text) {
    if (notices) notices->emplace_back(text);
  };
  const bool apm_only = e.APM && !e.Security;
  const bool security_only = e.Security && !e.APM;

  // Each rule that applies replaces the whole list built so far.
  std::vector<std::string> list;
  // Later rules may replace this list, so their order is their priority: the exporter mode, then
  // Tessary, then AppPM, then CV.
  if (apm_only && !e.AppPM) {
    list = {"lib/Cognira", "lib/Analyra", "lib/Dispatra", "lib/Exporter"};
  } else if (security_only) {
    list = {"lib/Normara", "lib/Cognira", "lib/Analyra", "lib/Outlane", "lib/Sensors", "lib/Exporter"};
  }
  // Only the value 1 has an effect. With Security the list stays as it is and just a notice is
  // added.
  if (tessary_exporter_mode == 1) {
    if (apm_only) list = {"lib/Exporter"};
    else if (security_only) notice("Can not run Debug mode with Security - Executing Normal operation");
  }
  if (e.Tessary) {
    if (apm_only) {
      // When lib/Featrix is already in the table, both it and lib/Intakor are left out. This also
      // overrides the single exporter of mode 1.
      if (featrix_in_table) list = {"lib/Analyra", "lib/Cognira"};
      else list = {"lib/Analyra", "lib/Cognira", "lib/Featrix", "lib/Intakor"};
    } else if (security_only) {
      notice("Can not run Tessary mode with Security - Executing Normal operation");
    }
  }
  // Tests neither APM nor Security, so AppPM replaces their lists too. The five base entries
  // become seven without LOCAL_ONLY, six with LOCAL_ONLY and NO_Inlet, and seven with LOCAL_ONLY
  // alone.
  if (e.AppPM) {
    list = {"lib/Watcher", "lib/Dispatra_Alert", "lib/Dispatra_Output", "lib/Cognira", "lib/Cognira"};
    if (!e.LOCAL_ONLY) {
      list.insert(list.end(), {"lib/Aggregator", "lib/Intakor"});
    } else if (e.NO_Inlet) {
      list.emplace_back("lib/Exporter");
    } else {
      list.insert(list.end(), {"lib/Intakor", "lib/Exporter"});
    }
  }
  if (e.CV) list = {"python3-lib/engine.py", "lib/Dispatra", "lib/Exporter"};
  return list;
}

std::vector<std::string> first_programs(const Edition& e) {
  // CV is tested first, so it decides even when APM or Security is also on. In this function
  // Tessary leaves out lib/Watcher.
  if (e.CV) {
    if (e.Tessary) return {"lib/Inlet"};
    return {"lib/Inlet", "lib/Watcher"};
  }
  if (e.APM && !e.Security && !e.Tessary && !e.AppPM) {
    return {"lib/Intakor", "lib/Featrix", "lib/Watcher"};
  }
  if (!e.APM && e.Security) {
    if (e.Tessary) return {"lib/Inlane"};
    return {"lib/Inlane", "lib/Watcher"};
  }
  return {};
}

std::chrono::seconds pause_before_start(const Edition& e, const std::string& path) {
  // lib/Analyra gets 10 s in the security edition and no pause elsewhere; every other path gets 1
  // s.
  if (path == "lib/Analyra" || path == "lib\\Analyra.exe") {
    return (!e.APM && e.Security) ? std::chrono::seconds(10) : std::chrono::seconds(0);
  }
  return std::chrono::seconds(1);
}

bool death_stops_agent(const Edition& e, const std::string& path) {
  // With Tessary on, the death of any child ends the agent, not just that of the watchdog.
  return path == "lib/Watcher" || path == "lib\\Watcher.exe" || e.Tessary;
}

bool checks_shift_change(const Edition& e) { return e.APM && !e.Security; }

std::vector<std::string> restartable_paths(const Edition& e) {
  std::vector<std::string> paths = first_programs(e);
  // Modes 0 and 1 are enough, because main_child_list treats every other value like 0. The default
  // edition yields seven paths: three first programs and four from the main list.
  for (int mode : {0, 1}) {
    for (bool featrix_in_table : {false, true}) {
      auto list = main_child_list(e, mode, featrix_in_table);
      paths.insert(paths.end(), list.begin(), list.end());
    }
  }
  // Sorting comes first because std::unique drops only neighbouring duplicates.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

std::vector<std::string> started_lines(const Edition& e, const std::vector<std::string>& running) {
  const bool security = e.Security && !e.APM;
  const bool vision = e.CV && !e.APM && !e.Security;
  if (e.APM && !e.Security && !e.Tessary) {
    // The APM programs say what they wait for themselves; where the records
    // go is said here, as in the other editions.
    return {"[*] Output: APM_SYNC_JSON (a band record per channel and feed period) and APM_ASYNC_JSON (health "
            "records and alerts) on the bus (data/Exporter/messages.log with the exporter's stand-in)"};
  }
  // Other combinations print nothing, for example APM with Tessary.
  if (!security && !vision) return {};
  std::string names;
  for (const auto& path : running) {
    if (!names.empty()) names += ", ";
    // The table's key for the engine is not a command as typed, so it is shown as one.
    names += path == "python3-lib/engine.py" ? "python3 lib/engine.py" : path;
  }
  std::vector<std::string> lines{"[*] Running: " + names};
  if (security) {
    lines.emplace_back(
        "[*] lib/Outlane waits for the first health result of lib/Analyra (channel Analytics) before it judges "
        "the groups");
    lines.emplace_back(
        "[*] Its resource monitor stays silent until the learned bounds monitoring_14_UB .. monitoring_18_UB are "
        "written: e.g. lib/MonitoringBounds 14=0.9 15=0.9 16=0.9 17=100 18=100 (see the README)");
    lines.emplace_back("[*] Output: Security_Sync_JSON, Security_Async_JSON and QVXAlert_JSON on the bus "
                       "(data/Exporter/messages.log with the exporter's stand-in)");
  } else {
    lines.emplace_back(
        "[*] lib/Dispatra waits for the vision engine's results (channel ComputerVisionOutput): each becomes a "
        "record on APM_SYNC_JSON (an alert on APM_ASYNC_JSON when it fails) and an image in the object store");
  }
  return lines;
}

std::string built_machine() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

Banner banner(const Edition& e, const std::string& version, const std::string& machine) {
  struct Title {
    const char* shortname;
    const char* longname;
  };
  auto make = [&](Title t) {
    return Banner{std::string(t.shortname) + " " + version + "\n",
                  std::string(t.longname) + " " + version + " - Release linux " + machine};
  };
  if (!e.APM && e.Security) return make({"Quorvex Security", "Quorvex Security Monitoring Agent"});
  if (e.APM && !e.Security && !e.Tessary) {
    // NQOS is tested before AppPM, so with both on the NQOS title is used.
    if (e.NQOS) return make({"Quorvex APM NQOS", "Quorvex Asset Performance Monitoring NQOS Agent"});
    if (e.AppPM) return make({"Quorvex AppPM", "Quorvex Application Performance Monitoring Agent"});
    return make({"Quorvex APM", "Quorvex Asset Performance Monitoring Agent"});
  }
  if (e.APM && e.Tessary && !e.Security) return Banner{"Quorvex Tessary\n", ""};
  // Both texts stay empty, for instance for CV without APM and Security.
  return {};
}

}  // namespace launcher
