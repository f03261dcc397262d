#pragma once
// The command line of each child: the argument rules of the edition, the
// pass-through of the crypto switch, and where the API key goes.
//
// Our own programs (Intakor, Featrix, Cognira, Analyra, Dispatra) get the API
// key in their environment (`api_key`, which the library reads right after
// its switch) instead of on the command line, where every local user could
// read it in /proc/<pid>/cmdline; so does a path that is one of them under
// another name (lib/Inlane as a link to Featrix). Outside programs whose
// interface is the argument keep it there.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Edition.h"

namespace launcher {

// The crypto switch handed to the programs that read the bus, whatever the
// launcher's own.
inline constexpr const char* kPassCrypto = "-crypto=QUORVEX_580";

// Values the rules read.
struct ArgInputs {
  std::string key;                  // the API key handed to children
  std::string port = "5005";        // the launcher's -redis option
  std::string autotuner;            // the launcher's -autotuner option
  std::string console_port = "8989";
  bool console = false;             // the launcher's -console option
  bool network = false;             // Networking.Enabled of the configuration
  std::string crypto = "None";      // the launcher's own crypto switch
  // The folder the program paths are relative to (the launcher's working
  // directory, the agent root), where a path is looked up to tell our own
  // programs under another name; empty: paths are told by their names only.
  std::filesystem::path root;
};

// Flags the rules read and change (the learning engine's first start, the
// feature-shaping program's first start, training mode).
struct ArgFlags {
  bool train = true;
  bool firstEngine = true;
  bool Build_mode = false;
};

struct ChildCommand {
  std::string program;                // what is executed ("lib/Cognira", "python3")
  std::vector<std::string> args;      // the arguments after the program name
  std::vector<std::pair<std::string, std::string>> env;  // added to the inherited environment
};

// The command for `path`. Clears flags.firstEngine when it hands out the one
// learning-engine start that trains.
ChildCommand child_command(const Edition& e, const std::string& path, const ArgInputs& in,
                           ArgFlags& flags);

// True for the programs of this system (they read `api_key` from the
// environment): one of their paths, or, below a non-empty `root`, a path
// whose file (links followed) is the file of one of their paths there (a
// link or a hard link to it). A path that cannot be looked up is an
// outside program's.
bool is_own_program(const std::string& path, const std::filesystem::path& root = {});

// "program arg arg ..." with the word after "-QVX_API_KEY" (and any
// "-QVX_API_KEY=" value) masked, for debug prints and logs.
std::string masked_command_line(const ChildCommand& cmd);

}  // namespace launcher
