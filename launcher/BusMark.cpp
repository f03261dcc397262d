#include "BusMark.h"

#include <signal.h>

#include <cerrno>
#include <limits>

#include "Logging_Core/OutsideText.h"
#include "Support_Core/NumberText.h"

namespace launcher {
namespace {

// The scripts run on the server, so that each write holds only for the
// value it was decided on: another launcher may write the key between a
// read and a write. GET through pcall: a key of another type is an error
// table there, not a failed script.

// The value, nil for no key, -1 for a key of another type or a value longer
// than ARGV[1] bytes (never sent).
constexpr const char* kReadScript =
    "local v = redis.pcall('GET', KEYS[1]) "
    "if type(v) == 'table' then return -1 end "
    "if not v then return false end "
    "if string.len(v) > tonumber(ARGV[1]) then return -1 end "
    "return v";
// Sets ARGV[2] for ARGV[3] s when the key still holds ARGV[1]: 1, else 0.
constexpr const char* kReplaceScript =
    "if redis.pcall('GET', KEYS[1]) == ARGV[1] then "
    "redis.call('SET', KEYS[1], ARGV[2], 'EX', ARGV[3]) return 1 end "
    "return 0";
// The same for a key still of another type or still longer than ARGV[1].
constexpr const char* kReplaceUnreadableScript =
    "local v = redis.pcall('GET', KEYS[1]) "
    "if type(v) == 'table' or (v and string.len(v) > tonumber(ARGV[1])) then "
    "redis.call('SET', KEYS[1], ARGV[2], 'EX', ARGV[3]) return 1 end "
    "return 0";
// Sets ARGV[1] for ARGV[2] s when the key holds it or nothing: 1, else 0.
constexpr const char* kRenewScript =
    "local v = redis.pcall('GET', KEYS[1]) "
    "if v == ARGV[1] or v == false then "
    "redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2]) return 1 end "
    "return 0";
// Deletes the key when it holds ARGV[1].
constexpr const char* kReleaseScript =
    "if redis.pcall('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end "
    "return 0";

const std::string kTtlText = std::to_string(kBusMarkTtl.count());
const std::string kMaxBytesText = std::to_string(kBusMarkMaxBytes);

Support::Result<SafeRedis::RedisReply> run_script(const SafeRedis::RedisClient& client, const char* script,
                                                  std::vector<std::string> args) {
  std::vector<std::string> argv{"EVAL", script, "1", kBusMarkKey};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  auto reply = client.command(argv);
  if (!reply) return reply.error();
  if (reply.value().is_error()) {
    return Support::Error::refused("redis " + client.address() + ": " + Logger::outside_text(reply.value().text));
  }
  return reply;
}

Support::Result<FoundMark> read_mark(const SafeRedis::RedisClient& client) {
  auto reply = run_script(client, kReadScript, {kMaxBytesText});
  if (!reply) return reply.error();
  const auto& r = reply.value();
  FoundMark found;
  if (r.is_nil()) return found;
  if (r.is_string() && r.text.size() <= kBusMarkMaxBytes) {
    found.kind = FoundMark::Kind::Value;
    found.value = r.text;
    return found;
  }
  if (r.kind == SafeRedis::RedisReply::Kind::Integer) {
    found.kind = FoundMark::Kind::Unreadable;
    return found;
  }
  return Support::Error::failure("redis " + client.address() + ": unexpected reply to the mark's read");
}

// One write of `mine` as decided; true when it held.
Support::Result<bool> write_mark(const SafeRedis::RedisClient& client, const FoundMark& found,
                                 const std::string& mine) {
  if (found.kind == FoundMark::Kind::None) {
    auto reply = client.command({"SET", kBusMarkKey, mine, "NX", "EX", kTtlText});
    if (!reply) return reply.error();
    if (reply.value().is_error()) {
      return Support::Error::refused("redis " + client.address() + ": " + Logger::outside_text(reply.value().text));
    }
    return !reply.value().is_nil();
  }
  auto reply = found.kind == FoundMark::Kind::Value
                   ? run_script(client, kReplaceScript, {found.value, mine, kTtlText})
                   : run_script(client, kReplaceUnreadableScript, {kMaxBytesText, mine, kTtlText});
  if (!reply) return reply.error();
  return reply.value().integer == 1;
}

}  // namespace

std::string bus_mark_text(const BusMark& mark) { return std::to_string(mark.pid) + " " + mark.root; }

std::optional<BusMark> parse_bus_mark(std::string_view text) {
  const auto space = text.find(' ');
  if (space == std::string_view::npos || space + 1 == text.size()) return std::nullopt;
  auto pid = Support::parse_i64(text.substr(0, space));
  if (!pid || pid.value() < 1 || pid.value() > std::numeric_limits<pid_t>::max()) return std::nullopt;
  if (text[0] == '+' || text[0] == '-') return std::nullopt;
  return BusMark{static_cast<pid_t>(pid.value()), std::string(text.substr(space + 1))};
}

BusMarkStep decide_bus_mark(const FoundMark& found, const std::string& own_root,
                            const std::function<bool(pid_t)>& alive, BusMark* holder) {
  if (found.kind == FoundMark::Kind::None) return BusMarkStep::Take;
  if (found.kind == FoundMark::Kind::Unreadable) return BusMarkStep::Replace;  // no launcher writes one
  auto mark = parse_bus_mark(found.value);
  // Nobody's mark; one of this root is an earlier run's; one of a launcher
  // that is gone is stale.
  if (!mark || mark->root == own_root || !alive(mark->pid)) return BusMarkStep::Replace;
  if (holder != nullptr) *holder = *mark;
  return BusMarkStep::Refuse;
}

bool process_alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

Support::Result<BusMarkClaim> claim_bus_mark(const SafeRedis::RedisClient& client, const BusMark& me,
                                             const std::function<bool(pid_t)>& alive, Support::Sleeper& sleeper,
                                             std::stop_token stop) {
  const std::string mine = bus_mark_text(me);
  Support::Error last = Support::Error::failure("the key " + std::string(kBusMarkKey) + " changed under each of " +
                                                std::to_string(kBusMarkClaimRounds) + " claims");
  for (int round = 0; round < kBusMarkClaimRounds; ++round) {
    if (stop.stop_requested()) return Support::Error::failure("stopped");
    auto found = read_mark(client);
    if (found) {
      BusMarkClaim claim;
      const BusMarkStep step = decide_bus_mark(found.value(), me.root, alive, &claim.holder);
      if (step == BusMarkStep::Refuse) return claim;
      auto written = write_mark(client, found.value(), mine);
      if (written && written.value()) {
        claim.taken = true;
        claim.holder = me;
        return claim;
      }
      if (written) continue;  // the key changed since the read: read it again
      last = written.error();
    } else {
      last = found.error();
    }
    if (round + 1 < kBusMarkClaimRounds && !sleeper.sleep_for(kBusMarkRetryPause, stop)) {
      return Support::Error::failure("stopped");
    }
  }
  return last;
}

std::string bus_mark_message(const std::string& port, const BusMark& holder) {
  const std::string pid = std::to_string(holder.pid);
  return "[!] The bus on port " + Logger::outside_text(port) + " is in use by the agent in " +
         Logger::outside_text(holder.root) + " (launcher pid " + pid + "), which holds its key " + kBusMarkKey +
         ". Nothing was started: one agent runs per bus; stop that agent first (kill -TERM " + pid + ").";
}

SafeRedis::RedisClient bus_mark_client(const std::string& address) {
  SafeRedis::RedisOptions o;
  o.dial_timeout = kBusMarkCommandTimeout;
  o.read_timeout = kBusMarkCommandTimeout;
  o.write_timeout = kBusMarkCommandTimeout;
  return SafeRedis::RedisClient(address, o);
}

BusMarkKeeper::~BusMarkKeeper() = default;

void BusMarkKeeper::keep(SafeRedis::RedisClient client, BusMark me, Support::Sleeper& sleeper,
                         std::function<void(const std::string&)> warn) {
  std::lock_guard lock(mutex_);
  client_ = client;
  me_ = me;
  task_ = std::jthread([client, mine = bus_mark_text(me), &sleeper, warn = std::move(warn)](std::stop_token stop) {
    std::string said;  // the cause last warned of; cleared by a renewal that holds
    while (sleeper.sleep_for(kBusMarkRenewal, stop)) {
      auto renewed = run_script(client, kRenewScript, {mine, kTtlText});
      std::string cause;
      if (!renewed) {
        cause = "[!] The bus mark " + std::string(kBusMarkKey) + " was not renewed: " +
                Logger::outside_text(renewed.error().text);
      } else if (renewed.value().integer != 1) {
        cause = "[!] The bus mark " + std::string(kBusMarkKey) +
                " holds another agent's now (this one's expired while the bus was away): two agents share the bus";
      }
      if (cause.empty()) {
        said.clear();
      } else if (cause != said) {
        warn(cause);
        said = cause;
      }
    }
  });
}

void BusMarkKeeper::release() {
  std::lock_guard lock(mutex_);
  if (!client_) return;
  if (task_.joinable()) {
    task_.request_stop();
    // The renewal under way (at most one command's time-out) must not set
    // the mark again after the delete.
    if (task_.get_id() != std::this_thread::get_id()) task_.join();
  }
  (void)run_script(*client_, kReleaseScript, {bus_mark_text(me_)});
  client_.reset();
}

}  // namespace launcher
