#pragma once
// The tool modes of the analytics program (-bounds, -delete, -pull, -post,
// -dtw): one job on the stored root-cause models of a group, or between
// them and the cloud service, then the end of the program with status 0.
// A fault that leaves the job undone, a cloud call that failed among them,
// comes back as an error, which the caller logs and ends the program with
// status 1.

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "Startup.h"
#include "Support_Core/Result.h"
#include "rootcause/federated/Client.h"

namespace Analyra {

inline constexpr const char* kTypeNotFound =
    "Could not find the specified ID or no rootcause group enabled in config:  ID = ";
inline constexpr const char* kPacketNotFound = "Could not locate input packet, please check post id and try again";

// The two parts of a "<group>-<type>" argument.
struct GroupType {
  std::string group;  // decimal digits, within 32 bits
  std::string type;   // decimal digits, or "Normal"
};

// Splits `arg` at its first "-". Error: no "-", a group that is not a
// decimal number within 32 bits, a type that is neither a decimal number
// nor "Normal".
Support::Result<GroupType> split_group_type(std::string_view arg);

// The arguments of -bounds and -delete (split_group_type) and of -post (a
// decimal number or "Normal"), checked before anything reads or builds a
// path. The error names the switch.
Support::Status check_tool_arguments(const RunState& state);

struct ToolContext {
  std::filesystem::path root;                 // the agent root
  const Config* config = nullptr;
  const RunState* state = nullptr;
  federated::Client* cloud = nullptr;
  std::ostream* out = nullptr;                // the bounds' lines
  Support::Sleeper* sleeper = nullptr;        // the pull's waits
};

// -bounds g-t: CalculateBound of type t of group g ("0" or "Normal": the
// Normal type) with the statsCoeff of the meta row whose ID is t. Errors:
// a file that cannot be read, no meta row of the type, a row of fewer than
// seven columns, a statsCoeff that is not a number.
Support::Status runBounds(const ToolContext& c);

// -delete g-t: the type deleted in the cloud (when the list holds its
// PTID), then the cloud's deletions applied locally (only after a list
// came) and the type's folder removed. A type no group g holds (or the
// Normal type): kTypeNotFound and the argument, on the error log. With the
// cloud on, a listing or a delete that fails keeps the type and is an
// error (the cloud may still hold it, and would bring it back); with the
// cloud off the type is deleted here only.
Support::Status runDelete(const ToolContext& c);

// -pull [-m] [-u]: GetAccessToken, then TessaryPullFromCloud (its errors:
// no list came, a post the cloud did not take).
Support::Status runPull(const ToolContext& c);

// -post id and/or -dtw: the post of one type of the first enabled group
// holding it (after a merge against the cloud's types when fewer local
// types are verified than the cloud lists; the model written after the
// merge and, marked verified, after a successful post), then with -dtw the
// comparison files of that group; -dtw alone writes them for every enabled
// group with a stored model. Errors (after the comparison files): no list
// came (nothing posted), the post failed (the type stays unverified).
Support::Status runPostOrDtw(const ToolContext& c);

}  // namespace Analyra
