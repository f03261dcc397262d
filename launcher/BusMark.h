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

// What the key held at a start.
struct FoundMark {
  enum class Kind {
    None,        // no key
    Value,       // a string of at most kBusMarkMaxBytes bytes, in `value`
    Unreadable,  // a longer string or a key of another type
  };
  Kind kind = Kind::None;
  std::string value;
};

enum class BusMarkStep {
  Take,     // set the mark where there is none
  Replace,  // own, stale or nobody's: overwrite it, unless it changed meanwhile
  Refuse,   // another live agent's: start nothing
};

// The step for what was found by a launcher in `own_root`; `alive` tells
// whether a pid runs. A Refuse names the other agent in `holder`.
BusMarkStep decide_bus_mark(const FoundMark& found, const std::string& own_root,
                            const std::function<bool(pid_t)>& alive, BusMark* holder = nullptr);

// Whether a process with that pid exists (one of another user counts).
bool process_alive(pid_t pid);

struct BusMarkClaim {
  bool taken = false;
  BusMark holder;  // the agent that holds the bus when not taken
};

// Reads the key and takes, replaces or leaves the mark as decide_bus_mark
// says, in at most kBusMarkClaimRounds rounds; each write holds only when
// the key still holds what was read. Fails when the bus does not answer
// in any round, when the key changed in every round, or when `stop` came.
Support::Result<BusMarkClaim> claim_bus_mark(const SafeRedis::RedisClient& client, const BusMark& me,
                                             const std::function<bool(pid_t)>& alive, Support::Sleeper& sleeper,
                                             std::stop_token stop);

// The console text for a launcher refused on the bus on `port`.
std::string bus_mark_message(const std::string& port, const BusMark& holder);

// A client of the bus at `address` with the mark's time-outs.
SafeRedis::RedisClient bus_mark_client(const std::string& address);

// The mark of this launcher, once claimed: renewed on a task of its own,
// deleted by release(). Thread-safe.
class BusMarkKeeper {
 public:
  BusMarkKeeper() = default;
  ~BusMarkKeeper();
  BusMarkKeeper(const BusMarkKeeper&) = delete;
  BusMarkKeeper& operator=(const BusMarkKeeper&) = delete;

  // Starts renewing `me`, claimed on `client`'s bus, every kBusMarkRenewal.
  // A failed renewal, or a key that holds another agent's mark (this one's
  // expired while the bus was away), goes to `warn` once per cause; such a
  // mark is left as it is.
  void keep(SafeRedis::RedisClient client, BusMark me, Support::Sleeper& sleeper,
            std::function<void(const std::string&)> warn);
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
