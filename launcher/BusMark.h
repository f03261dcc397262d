#pragma once
// One agent per bus: the launcher marks the local Redis as its agent's. The
// mark is the key kBusMarkKey holding "<launcher pid> <agent root>", set at
// start with an expiry of kBusMarkTtl and renewed every kBusMarkRenewal
// while the launcher runs; the stop deletes it. The programs of two agents
// on one bus would read each other's records and keys, and one agent's
// stop would end the other's programs ("Terminate"). A launcher of another
// root that finds a live mark starts nothing; a mark of its own root (an
// earlier run of this one: the root lock lets only one launcher run in a
// root), of a launcher that is gone or one that expired does not block.
//
// Anyone who reaches the bus can write the key, and pids are reused: a mark
// counts only when it has an expiry of at most kBusMarkTtl (no launcher
// writes another) and its pid is a launcher of the root it names
// (ProcessProof.h), or a process whose program or working folder cannot be
// read (it may be one).
//
// The mark goes in plain, whatever the crypto switch: agents with other API
// keys must read each other's.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "ProcessProof.h"
#include "SafeRedis_Core/RedisClient.h"
#include "Support_Core/Clock.h"
#include "Support_Core/Result.h"

namespace launcher {

inline constexpr const char* kBusMarkKey = "Quorvex_Agent_Mark";
inline constexpr std::chrono::seconds kBusMarkTtl{30};
inline constexpr std::chrono::seconds kBusMarkRenewal{10};
// A pid, a space and a root path of at most PATH_MAX bytes: a longer value
// is nobody's mark and is never fetched whole.
inline constexpr std::size_t kBusMarkMaxBytes = 16 + 4096;
// The claim's rounds (read, decide, write): a lost connection is retried
// after kBusMarkRetryPause, a mark changed between the read and the write
// is read again at once.
inline constexpr int kBusMarkClaimRounds = 5;
inline constexpr std::chrono::seconds kBusMarkRetryPause{1};
// Dial, read and write time-out of each mark command: a local server
// answers in milliseconds, and a stop waits for no more than this.
inline constexpr std::chrono::seconds kBusMarkCommandTimeout{1};
// Where a root's launcher is: <root>/bin/launcher.
inline constexpr const char* kLauncherProgramPath = "bin/launcher";

struct BusMark {
  pid_t pid = 0;
  std::string root;
  bool operator==(const BusMark&) const = default;
};

// "<pid> <root>".
std::string bus_mark_text(const BusMark& mark);
// The mark of a value at the key: a pid of 1 to the largest pid_t, one
// space, a root that is not empty. Empty for anything else.
std::optional<BusMark> parse_bus_mark(std::string_view text);

// What the key held.
struct FoundMark {
  enum class Kind {
    None,        // no key
    Value,       // a string of at most kBusMarkMaxBytes bytes, in `value`
    Unreadable,  // a longer string or a key of another type
  };
  Kind kind = Kind::None;
  std::string value;
  // The key's time to live in ms, as PTTL gives it (-1: no expiry).
  long long ttl_ms = -1;
};

// Whose the mark found is.
enum class MarkHolder {
  None,      // no key
  Own,       // this root's (this launcher's, or an earlier run's)
  Nobody,    // no live agent's: not a mark, no expiry or a longer one than
             // kBusMarkTtl, or a pid that is no launcher of its root
  Agent,     // a launcher of another root, proven
  Unproven,  // another root's pid, its program or folder unreadable:
             // counted as a live agent
};

// Whether `holder` keeps other roots off the bus.
inline bool holds_bus(MarkHolder holder) { return holder == MarkHolder::Agent || holder == MarkHolder::Unproven; }

// Whether the pid of a mark is a launcher of the root the mark names.
using LauncherProof = std::function<ProcessProof(const BusMark&)>;
// The real one: the pid runs <root>/kLauncherProgramPath and works in
// <root>.
ProcessProof prove_launcher(const BusMark& mark);

// Whose the mark found by a launcher in `own_root` is; the mark of another
// root's agent (Agent, Unproven) goes to `other`.
MarkHolder judge_bus_mark(const FoundMark& found, const std::string& own_root, const LauncherProof& prove,
                          BusMark* other = nullptr);

struct BusMarkClaim {
  bool taken = false;
  // Taken: whose the mark replaced was (None, Own, Nobody). Not taken: the
  // holder's kind (Agent, Unproven).
  MarkHolder found = MarkHolder::None;
  BusMark holder;  // the agent that holds the bus when not taken
};

// Reads the key and takes the mark unless it holds another agent's (which
// is left as it is), in at most kBusMarkClaimRounds rounds; each write
// holds only when the key still holds what was read. Fails when the bus
// does not answer in any round, when the key changed in every round, or
// when `stop` came.
Support::Result<BusMarkClaim> claim_bus_mark(const SafeRedis::RedisClient& client, const BusMark& me,
                                             const LauncherProof& prove, Support::Sleeper& sleeper,
                                             std::stop_token stop);

// The console text for a launcher refused on the bus on `port` by
// `holder`: it advises to stop that agent by its pid only when the pid is
// proven its launcher (`kind` Agent).
std::string bus_mark_message(const std::string& port, const BusMark& holder, MarkHolder kind = MarkHolder::Agent);
// The console text for an agent whose renewal found another agent's mark.
std::string bus_taken_message(const std::string& port, const BusMark& holder, MarkHolder kind);
// The console text for an agent whose renewal took back a mark of nobody.
std::string bus_mark_taken_back_message();

// A client of the bus at `address` with the mark's time-outs.
SafeRedis::RedisClient bus_mark_client(const std::string& address);

// What a keeper says while it renews.
struct BusMarkEvents {
  // A line for the console (the mark not renewed, a mark of nobody taken
  // back): once per cause, until a renewal finds this launcher's own mark.
  std::function<void(const std::string&)> warn;
  // The key holds another agent's mark: its line, once; the renewal has
  // ended and this agent must stop, saying nothing on the bus.
  std::function<void(const std::string&)> taken;
};

// The mark of this launcher, once claimed: renewed on a task of its own,
// deleted by release(). Thread-safe.
class BusMarkKeeper {
 public:
  BusMarkKeeper() = default;
  ~BusMarkKeeper();
  BusMarkKeeper(const BusMarkKeeper&) = delete;
  BusMarkKeeper& operator=(const BusMarkKeeper&) = delete;

  // Starts renewing `me`, claimed on `client`'s bus on `port`, every
  // kBusMarkRenewal: each renewal is a claim (claim_bus_mark). A bus lost
  // meanwhile (a server restarted, a dropped connection) is tried again at
  // once on a fresh connection, then every kBusMarkRetryPause, within the
  // claim's rounds, before its failure is warned of; a key gone (a
  // restarted server) is set again without a word; a mark of nobody is
  // taken back and said; another agent's mark is left as it is and ends
  // the renewal through `taken`.
  void keep(SafeRedis::RedisClient client, BusMark me, std::string port, LauncherProof prove,
            Support::Sleeper& sleeper, BusMarkEvents events);
  // Ends the renewal (waits for it) and deletes the mark when the key still
  // holds it. Once; later calls, and a call before keep(), do nothing.
  void release();

 private:
  std::mutex mutex_;  // guards the fields below and orders release() with keep()
  std::optional<SafeRedis::RedisClient> client_;
  BusMark me_;
  std::jthread task_;
};

}  // namespace launcher
