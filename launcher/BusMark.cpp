#include "BusMark.h"

#include <filesystem>
#include <limits>

#include "Logging_Core/OutsideText.h"
#include "Support_Core/NumberText.h"

namespace launcher {
namespace {

// The scripts run on the server, so that each write holds only for the
// value it was decided on: another launcher may write the key between a
// read and a write. GET through pcall: a key of another type is an error
// table there, not a failed script.

// The value and its time to live in ms (-1: none), nil for no key, -1 for a
// key of another type or a value longer than ARGV[1] bytes (never sent).
constexpr const char* kReadScript =
    "local v = redis.pcall('GET', KEYS[1]) "
    "if type(v) == 'table' then return -1 end "
    "if not v then return false end "
    "if string.len(v) > tonumber(ARGV[1]) then return -1 end "
    "return {v, redis.call('PTTL', KEYS[1])}";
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
  if (r.kind == SafeRedis::RedisReply::Kind::Array && r.elements.size() == 2 && r.elements[0].is_string() &&
      r.elements[0].text.size() <= kBusMarkMaxBytes && r.elements[1].kind == SafeRedis::RedisReply::Kind::Integer) {
    found.kind = FoundMark::Kind::Value;
    found.value = r.elements[0].text;
    found.ttl_ms = r.elements[1].integer;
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

// How a holder that cannot be proven a launcher is named: its pid, without
// advice to end it (it may be any program).
std::string holder_text(const BusMark& holder, MarkHolder kind) {
  const std::string pid = std::to_string(holder.pid);
  if (kind == MarkHolder::Agent) return "(launcher pid " + pid + ")";
  return "(pid " + pid + ", a process whose program and working folder this launcher cannot read)";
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

ProcessProof prove_launcher(const BusMark& mark) {
  const std::filesystem::path root(mark.root);
  return prove_process(mark.pid, root / kLauncherProgramPath, root);
}

MarkHolder judge_bus_mark(const FoundMark& found, const std::string& own_root, const LauncherProof& prove,
                          BusMark* other) {
  if (found.kind == FoundMark::Kind::None) return MarkHolder::None;
  if (found.kind == FoundMark::Kind::Unreadable) return MarkHolder::Nobody;  // no launcher writes one
  // Every launcher sets its mark with an expiry of kBusMarkTtl: a mark
  // without one, or with a longer one, was set by something else.
  if (found.ttl_ms < 0 || found.ttl_ms > std::chrono::milliseconds(kBusMarkTtl).count()) return MarkHolder::Nobody;
  auto mark = parse_bus_mark(found.value);
  if (!mark) return MarkHolder::Nobody;
  // One of this root is this launcher's or an earlier run's.
  if (mark->root == own_root) return MarkHolder::Own;
  MarkHolder holder = MarkHolder::Nobody;  // its launcher is gone, or its pid runs something else now
  switch (prove(*mark)) {
    case ProcessProof::Proven: holder = MarkHolder::Agent; break;
    case ProcessProof::Unreadable: holder = MarkHolder::Unproven; break;
    case ProcessProof::Other: break;
  }
  if (holds_bus(holder) && other != nullptr) *other = *mark;
  return holder;
}

Support::Result<BusMarkClaim> claim_bus_mark(const SafeRedis::RedisClient& client, const BusMark& me,
                                             const LauncherProof& prove, Support::Sleeper& sleeper,
                                             std::stop_token stop) {
  const std::string mine = bus_mark_text(me);
  Support::Error last = Support::Error::failure("the key " + std::string(kBusMarkKey) + " changed under each of " +
                                                std::to_string(kBusMarkClaimRounds) + " claims");
  int failures = 0;
  for (int round = 0; round < kBusMarkClaimRounds; ++round) {
    if (stop.stop_requested()) return Support::Error::failure("stopped");
    auto found = read_mark(client);
    if (found) {
      BusMarkClaim claim;
      claim.found = judge_bus_mark(found.value(), me.root, prove, &claim.holder);
      if (holds_bus(claim.found)) return claim;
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
    // Never that connection again: it may be a dead one (a restarted
    // server), and the try after it dials anew at once.
    client.disconnect();
    if (++failures > 1 && round + 1 < kBusMarkClaimRounds && !sleeper.sleep_for(kBusMarkRetryPause, stop)) {
      return Support::Error::failure("stopped");
    }
  }
  return last;
}

std::string bus_mark_message(const std::string& port, const BusMark& holder, MarkHolder kind) {
  std::string line = "[!] The bus on port " + Logger::outside_text(port) + " is in use by the agent in " +
                     Logger::outside_text(holder.root) + " " + holder_text(holder, kind) + ", which holds its key " +
                     kBusMarkKey + ". Nothing was started: one agent runs per bus; stop that agent first";
  if (kind == MarkHolder::Agent) line += " (kill -TERM " + std::to_string(holder.pid) + ")";
  return line + ".";
}

std::string bus_taken_message(const std::string& port, const BusMark& holder, MarkHolder kind) {
  return "[!] The bus on port " + Logger::outside_text(port) + " is now in use by the agent in " +
         Logger::outside_text(holder.root) + " " + holder_text(holder, kind) + ", which holds its key " + kBusMarkKey +
         ": this agent stops (one agent runs per bus), and says nothing on that bus.";
}

std::string bus_mark_taken_back_message() {
  return "[!] The bus key " + std::string(kBusMarkKey) +
         " held no running agent's mark (another program wrote it): this agent's mark is set again.";
}

SafeRedis::RedisClient bus_mark_client(const std::string& address) {
  SafeRedis::RedisOptions o;
  o.dial_timeout = kBusMarkCommandTimeout;
  o.read_timeout = kBusMarkCommandTimeout;
  o.write_timeout = kBusMarkCommandTimeout;
  return SafeRedis::RedisClient(address, o);
}

BusMarkKeeper::~BusMarkKeeper() = default;

void BusMarkKeeper::keep(SafeRedis::RedisClient client, BusMark me, std::string port, LauncherProof prove,
                         Support::Sleeper& sleeper, BusMarkEvents events) {
  std::lock_guard lock(mutex_);
  client_ = client;
  me_ = me;
  task_ = std::jthread([client, me, port = std::move(port), prove = std::move(prove), &sleeper,
                        events = std::move(events)](std::stop_token stop) {
    std::string said;  // the cause last warned of; cleared by a renewal of this launcher's own mark
    while (sleeper.sleep_for(kBusMarkRenewal, stop)) {
      auto claim = claim_bus_mark(client, me, prove, sleeper, stop);
      if (stop.stop_requested()) return;
      std::string cause;
      if (!claim) {
        cause = "[!] The bus mark " + std::string(kBusMarkKey) + " was not renewed: " +
                Logger::outside_text(claim.error().text);
      } else if (!claim.value().taken) {
        // Another agent's programs run on this bus now: this one must go,
        // and leave that agent's mark and programs alone.
        events.taken(bus_taken_message(port, claim.value().holder, claim.value().found));
        return;
      } else if (claim.value().found == MarkHolder::Nobody) {
        cause = bus_mark_taken_back_message();
      }
      // A key that was gone (a server restarted empty) is set again
      // without a word: nothing of another agent's was there.
      if (cause.empty()) {
        said.clear();
      } else if (cause != said) {
        events.warn(cause);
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
    // The renewal under way (at most its claim's rounds) must not set the
    // mark again after the delete.
    if (task_.get_id() != std::this_thread::get_id()) task_.join();
  }
  (void)run_script(*client_, kReleaseScript, {bus_mark_text(me_)});
  client_.reset();
}

}  // namespace launcher
