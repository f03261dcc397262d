/*
 * Turns an edition, a program path and the launcher's options into the argument list and extra
 * environment of one child. A single if/else chain in child_command picks the arguments: the first
 * rule that matches ends the choice, so narrow rules for one program must stay above the general
 * ones for an edition. Where a rule hands out the API key, is_own_program decides between
 * environment and command line. The caller's ArgFlags carry state from one call to the next, so
 * the order in which children are built matters. masked_command_line renders the result for
 * printing with the key hidden.
 */
#include "ChildCommand.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string_view>

#include "SafeRedis_Core/SwitchTable.h"

namespace launcher {
namespace child_command_file {
namespace {

bool is_one_of(const std::string& path, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return path == n; });
}

// The paths at which this system's programs lie in an agent root.
constexpr std::array<std::string_view, 5> kOwnPaths = {"lib/Intakor", "lib/Featrix", "lib/Cognira",
                                                        "lib/Analyra", "lib/Dispatra"};

// An inode number is unique only within its device, so both must match.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace
}  // namespace child_command_file

// The names are compared first and need no file to exist; the file system is asked only when they
// do not match.
bool is_own_program(const std::string& path, const std::filesystem::path& root) {
  if (std::find(child_command_file::kOwnPaths.begin(), child_command_file::kOwnPaths.end(), std::string_view(path)) !=
          child_command_file::kOwnPaths.end() ||
      child_command_file::is_one_of(path, {"lib\\Analyra.exe", "lib\\Cognira.exe"})) {
    return true;
  }
  // Without a root the lookups below would resolve against whatever folder the process works in.
  if (root.empty()) return false;
  // What the start would run: stat follows every link of the path, as exec
  // does. The file itself, not its name or bytes, tells ours from an outside
  // program put in the link's place.
  struct stat target {};
  // An absolute `path` replaces `root` in this join, so it is looked up as it stands.
  if (::stat((root / path).c_str(), &target) != 0) return false;
  // An own program missing from the root fails its own stat and is passed over; the others are
  // still compared.
  return std::any_of(child_command_file::kOwnPaths.begin(), child_command_file::kOwnPaths.end(),
                     [&](std::string_view own) {
                       struct stat ours {};
                       return ::stat((root / own).c_str(), &ours) == 0 && child_command_file::same_file(target, ours);
                     });
}

ChildCommand child_command(const Edition& e, const std::string& path, const ArgInputs& in,
                           ArgFlags& flags) {
  ChildCommand cmd;
  cmd.program = path;
  auto& a = cmd.args;
  // Built up front from the launcher's port, "-redis=localhost:5005" by default, but handed out
  // only by some of the Tessary rules.
  const std::string redis_at = "-redis=localhost:" + in.port;

  // The key: on the command line for outside programs, in the environment
  // for ours.
  auto key = [&] {
    // Runs only in the rules that call it; the others add the key to neither place. An empty key
    // adds no variable for our own programs, while an outside program still gets the switch
    // followed by an empty word.
    if (is_own_program(path, in.root)) {
      if (!in.key.empty()) cmd.env.emplace_back("api_key", in.key);
    } else {
      // Two separate words: masked_command_line relies on the key being the word right after the
      // switch.
      a.insert(a.end(), {"-QVX_API_KEY", in.key});
    }
  };
  auto network = [&] {
    if (in.network) a.emplace_back("-network");
  };

  // These groups go by name alone. A link under another name gets the arguments of the name it is
  // started by, even when key() recognises the file behind it.
  const bool inlane_like = child_command_file::is_one_of(path, {"lib/Inlane", "lib/Featrix", "lib\\Inlane.exe"});
  const bool exporter = child_command_file::is_one_of(path, {"lib/Exporter", "lib\\Exporter.exe"});
  const bool outlane_like = child_command_file::is_one_of(path, {"lib/Dispatra", "lib/Outlane", "lib\\Outlane.exe"});
  const bool analyra = child_command_file::is_one_of(path, {"lib/Analyra", "lib\\Analyra.exe"});
  const bool cognira = child_command_file::is_one_of(path, {"lib/Cognira", "lib\\Cognira.exe"});
  const bool engine_py = child_command_file::is_one_of(path, {"python3-lib/engine.py", "python3-lib\\engine.py"});
  const bool sensors = child_command_file::is_one_of(path, {"lib/Sensors", "lib\\Sensors.exe"});

  // The first rule whose condition holds gives the arguments.
  if (inlane_like && !e.Tessary) {
    // With APM and Security both on or both off this program gets nothing here, and the general
    // rules below are not tried for it.
    if (!e.APM && e.Security) {
      key();
      a.emplace_back("-security");
      network();
    } else if (e.APM && !e.Security) {
      key();
      // Read but not cleared, so each start trains as long as the caller leaves the flag set.
      if (flags.train) a.emplace_back("-train");
      if (e.NQOS) a.emplace_back("-nqos");
    }
  } else if (path == "lib/Inlet" && e.CV && !e.Security && !e.Tessary) {
    a.insert(a.end(), {kPassCrypto, "-cv"});
    if (flags.Build_mode) a.emplace_back("-train");
  } else if (inlane_like && e.Tessary) {
    key();
    a.insert(a.end(), {kPassCrypto, redis_at});
  } else if (path == "lib/Intakor" && e.Tessary) {
    a.push_back(redis_at);
  } else if (exporter) {
    // As above, an edition with both or neither of APM and Security ends here without arguments.
    if (e.APM && !e.Security) {
      key();
    } else if (!e.APM && e.Security) {
      key();
      a.emplace_back("-security");
      network();
    }
  } else if (outlane_like && !e.APM && e.Security) {
    a.emplace_back("-security");
    network();
  } else if (outlane_like && !e.Security && e.CV) {
    a.insert(a.end(), {kPassCrypto, "-cv"});
  } else if (analyra && !e.APM && e.Security) {
    a.emplace_back("-security");
    network();
  } else if (analyra && e.APM && !e.Security && e.Tessary) {
    a.insert(a.end(), {"-tessary", kPassCrypto, redis_at, "-autotuner=" + in.autotuner});
  } else if (cognira && !e.APM && e.Security) {
    a.emplace_back("-security");
    network();
  } else if (cognira && e.APM && !e.Security && e.Tessary) {
    a.insert(a.end(), {kPassCrypto, redis_at});
  } else if (engine_py && !e.Security && e.CV) {
    // "python3-lib/engine.py": the piece before the dash is the program.
    auto dash = path.find('-');
    // Cut at the first dash: "python3-lib/engine.py" gives the program "python3" and the argument
    // "lib/engine.py". The dash is there because engine_py matched one of two fixed names.
    cmd.program = path.substr(0, dash);
    a.push_back(path.substr(dash + 1));
  } else if (sensors && !e.APM && e.Security && in.console) {
    // Without the console switch the sensors fall through to the next rule and get "-security"
    // alone.
    a.insert(a.end(), {"-security", "-console", "-console.port=" + in.console_port});
  } else if (!e.APM && e.Security) {
    a.emplace_back("-security");
    if (in.network && !sensors &&
        !child_command_file::is_one_of(path, {"lib/Watcher", "lib\\Watcher.exe", "lib\\Logger.exe"})) {
      a.emplace_back("-network");
    }
  } else if (!e.APM && !e.Security) {
    // none
  } else if (e.APM && e.Security) {
    // none
  } else if (e.NQOS) {  // APM on, Security off
    // NQOS is tested before AppPM, so with both on the learning engine gets "-nqos" and never
    // reaches the training rule. The programs named here get no argument from any rule.
    if (!child_command_file::is_one_of(path, {"lib/Intakor", "lib/Exporter", "lib\\Exporter.exe", "lib/Watcher",
                          "lib\\Watcher.exe"})) {
      a.emplace_back("-nqos");
    }
  } else if (cognira && e.AppPM) {
    a.emplace_back("-dynamic");
    // The flag belongs to the caller and outlives this call: the first engine built gets "-dynamic
    // -train", the next just "-dynamic".
    if (flags.firstEngine) {
      a.emplace_back("-train");
      flags.firstEngine = false;
    }
  }

  // Pass-through of the launcher's own crypto switch (the Tessary edition
  // hands it on through its rules instead).
  if (in.crypto == SafeRedis::kPassThroughCrypto && !e.Tessary) {
    // Added after whatever the rules gave, even nothing, and as two words, unlike the single word
    // of kPassCrypto.
    a.insert(a.end(), {"-crypto", SafeRedis::kPassThroughCrypto});
  }
  return cmd;
}

// Works on a copy for display; cmd itself stays untouched, and its environment, where our own
// programs get the key, is not printed at all. For example "-QVX_API_KEY abc -nqos" becomes
// "-QVX_API_KEY ******** -nqos".
std::string masked_command_line(const ChildCommand& cmd) {
  std::string out = cmd.program;
  bool mask_next = false;
  for (const auto& word : cmd.args) {
    out += ' ';
    // Tested before the word is looked at, so a key that itself looks like a switch is still
    // masked. The fixed number of stars does not give away its length.
    if (mask_next) {
      out += "********";
      mask_next = false;
    } else if (word == "-QVX_API_KEY" || word == "--QVX_API_KEY") {
      out += word;
      mask_next = true;
    } else if (word.rfind("-QVX_API_KEY=", 0) == 0 || word.rfind("--QVX_API_KEY=", 0) == 0) {
      // Keeps the switch up to and including the first '=', and hides the rest.
      out += word.substr(0, word.find('=') + 1) + "********";
    } else {
      out += word;
    }
  }
  return out;
}

}  // namespace launcher
