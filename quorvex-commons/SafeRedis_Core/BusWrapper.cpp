/*
 * Turns bus operations into Redis commands, coding names and values on the way out and decoding
 * what comes back. The command builders in bus_wrapper serve both the free functions, which send
 * at once, and WriteBatch, which stores the finished argument lists until send, so both paths
 * produce the same bytes. Readers encipher the name themselves and hand only the fetched value to
 * the caller's coding function. Mode and bus key are asked for anew on each coded operation
 * instead of being kept here.
 */
#include "SafeRedis_Core/BusWrapper.h"

#include <charconv>
#include <cmath>

#include "SafeRedis_Core/ProcessValues.h"
#include "Support_Core/JsonNumber.h"

namespace SafeRedis {
namespace bus_wrapper {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerMilli = 1'000'000;

// Expiry arguments of SET for a count of nanoseconds (none for <= 0).
std::vector<std::string> expiry_args(std::int32_t nanos) {
  // The 32-bit count tops out at 2'147'483'647, a little over two seconds, so EX can only carry 1
  // or 2. For example, 2'000'000'000 gives EX 2, 1'500'000'000 gives PX 1500, and 500'000 divides
  // down to 0 and is raised to PX 1.
  if (nanos <= 0) return {};
  const std::int64_t n = nanos;
  if (n % kNanosPerSecond == 0) return {"EX", std::to_string(n / kNanosPerSecond)};
  // PX 0 would be refused by the server; a sub-millisecond expiry is 1 ms.
  return {"PX", std::to_string(std::max<std::int64_t>(1, n / kNanosPerMilli))};
}

// The SET the wrapper sends: names and values coded unless in pass-through
// mode, then the expiry.
std::vector<std::string> set_command(const std::string& key, const std::string& value,
                                     std::int32_t redis_expr_time, const CodingFunction& coding) {
  std::vector<std::string> argv{"SET"};
  if (pass_through()) {
    argv.push_back(key);
    argv.push_back(value);
  } else {
    const std::string k = bus_key();
    argv.push_back(coding(k, key));
    argv.push_back(coding(k, value));
  }
  // The verb and the expiry stay in plain in both modes, since the server itself has to read them.
  for (auto& a : expiry_args(redis_expr_time)) argv.push_back(std::move(a));
  return argv;
}

// The channel goes through the caller's function, while Subscribe uses Custom_encrypt. A message
// reaches its subscribers only when both give the same bytes for the channel name.
std::vector<std::string> publish_command(const std::string& channel, const std::string& value,
                                         const CodingFunction& coding) {
  if (pass_through()) return {"PUBLISH", channel, value};
  const std::string k = bus_key();
  return {"PUBLISH", coding(k, channel), coding(k, value)};
}

// The receive has already finished when this body runs, so the mode and key used are those in
// force after the message arrived, not those from when the wait began. An error is passed on
// before coding can touch it.
Support::Result<std::string> decode_payload(Support::Result<std::string> received,
                                            const CodingFunction& coding) {
  if (!received) return received.error();
  if (pass_through()) return received;
  return coding(bus_key(), received.value());
}

std::vector<std::string> mset_command(const std::vector<std::pair<std::string, double>>& pairs,
                                      const CodingFunction& coding) {
  // Read once, so that one MSET can't mix plain and coded pairs.
  const bool pass = pass_through();
  const std::string k = pass ? std::string() : bus_key();
  std::vector<std::string> argv{"MSET"};
  argv.reserve(1 + 2 * pairs.size());
  for (const auto& [key, value] : pairs) {
    // The text depends on the mode even before coding: 1e-7 becomes "0.0000001" in pass-through
    // mode but "0.000000" in enciphered mode.
    std::string text = mset_value_text(value, pass);
    argv.push_back(pass ? key : coding(k, key));
    argv.push_back(pass ? std::move(text) : coding(k, text));
  }
  return argv;
}

}  // namespace
}  // namespace bus_wrapper

std::string mset_value_text(double value, bool pass) {
  // NaN and the infinities are dealt with first because std::to_chars would spell them in its own
  // way, such as "inf" rather than "+Inf".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (pass) return Support::format_fixed_shortest(value).value_or("NaN");
  // Six decimals like "%f", but independent of the C locale.
  char buf[400];
  // The largest double has 309 digits before the point; with a sign, the point and six decimals
  // that makes 317 characters, so the buffer holds any finite value.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
  return ec == std::errc() ? std::string(buf, end) : "NaN";
}

void Set(const RedisClient& client, const std::string& key, const std::string& value,
         std::int32_t redis_expr_time, const CodingFunction& coding) {
  (void)client.command(bus_wrapper::set_command(key, value, redis_expr_time, coding));
}

Support::Result<std::string> Get(const RedisClient& client, const std::string& key,
                                 const CodingFunction& coding) {
  if (pass_through()) return client.get(key);
  const std::string k = bus_key();
  // The name can't go through coding, which in a reader is the deciphering function. The cipher is
  // deterministic, so the same name under the same key gives the very bytes a writer using
  // Custom_encrypt stored it under.
  auto reply = client.get(Custom_encrypt(k, key));
  if (!reply) return reply.error();
  return coding(k, reply.value());
}

Support::Result<std::string> Get_bounded(const RedisClient& client, const std::string& key,
                                         const CodingFunction& coding, std::size_t max_bytes) {
  if (pass_through()) return client.get_bounded(key, max_bytes);
  const std::string k = bus_key();
  // The limit applies to the stored bytes, before decoding. Cipher text comes in blocks of 8, so a
  // value of 9 plain bytes occupies 16 and is refused under a limit of 10.
  auto reply = client.get_bounded(Custom_encrypt(k, key), max_bytes);
  if (!reply) return reply.error();
  return coding(k, reply.value());
}

Support::Result<std::vector<std::string>> Mget(const RedisClient& client,
                                               const std::vector<std::string>& keys,
                                               const CodingFunction& coding) {
  const bool pass = pass_through();
  const std::string k = pass ? std::string() : bus_key();
  std::vector<std::string> argv{"MGET"};
  for (const auto& key : keys) argv.push_back(pass ? key : Custom_encrypt(k, key));
  auto reply = client.command(argv);
  if (!reply) return reply.error();
  const RedisReply& r = reply.value();
  if (r.is_error()) {
    Support::Error e = Support::Error::failure("redis " + client.address() + ": " + r.text);
    // A server that is merely not ready keeps the kind set by failure(), so callers can tell it
    // from a command that was truly refused.
    if (!server_not_ready(r.text)) e.kind = Support::Error::Kind::Refused;
    return e;
  }
  // Callers match values to keys by position, so a list of another length is rejected as a whole.
  if (r.kind != RedisReply::Kind::Array || r.elements.size() != keys.size()) {
    return Support::Error::failure("redis " + client.address() + ": unexpected reply to MGET");
  }
  std::vector<std::string> values;
  values.reserve(keys.size());
  for (const RedisReply& e : r.elements) {
    if (e.is_nil()) {
      // Skips coding, which would otherwise treat these three letters as cipher text.
      values.emplace_back("nil");
    } else {
      values.push_back(pass ? e.text : coding(k, e.text));
    }
  }
  return values;
}

void Mset(const RedisClient& client, const std::vector<std::pair<std::string, double>>& pairs,
          const CodingFunction& coding) {
  if (pairs.empty()) return;  // MSET needs at least one pair
  (void)client.command(bus_wrapper::mset_command(pairs, coding));
}

void Publish(const RedisClient& client, const std::string& channel, const std::string& value,
             const CodingFunction& coding) {
  (void)client.command(bus_wrapper::publish_command(channel, value, coding));
}

void Publish_UnSafe(const RedisClient& client, const std::string& channel,
                    const std::string& value) {
  (void)client.command({"PUBLISH", channel, value});
}

void WriteBatch::Set(const std::string& key, const std::string& value, std::int32_t redis_expr_time,
                     const CodingFunction& coding) {
  commands_.push_back(bus_wrapper::set_command(key, value, redis_expr_time, coding));
}

void WriteBatch::Set_UnSafe(const std::string& key, const std::string& value) {
  commands_.push_back({"SET", key, value});
}

void WriteBatch::Mset(const std::vector<std::pair<std::string, double>>& pairs,
                      const CodingFunction& coding) {
  // An MSET without pairs would be refused by the server, and send would then report an error for
  // the batch.
  if (!pairs.empty()) commands_.push_back(bus_wrapper::mset_command(pairs, coding));
}

void WriteBatch::Publish(const std::string& channel, const std::string& value,
                         const CodingFunction& coding) {
  commands_.push_back(bus_wrapper::publish_command(channel, value, coding));
}

void WriteBatch::Publish_UnSafe(const std::string& channel, const std::string& value) {
  commands_.push_back({"PUBLISH", channel, value});
}

Support::Status WriteBatch::send(const RedisClient& client) {
  if (commands_.empty()) return Support::Status::success();
  const std::vector<std::vector<std::string>> commands = std::move(commands_);
  // A moved-from vector has unspecified contents, so it is cleared explicitly. The batch is thus
  // empty whatever the outcome, and a caller who wants to repeat a failed batch must add its
  // writes again.
  commands_.clear();
  auto replies = client.pipeline(commands);
  if (!replies) {
    // The round trip failed and the connection is dropped (a restarted or
    // vanished server, a time-out). Written one by one, the first write
    // would have failed the same way and the rest would have gone out on a
    // new connection: so they do here, or a restart would also cost the
    // batch's later writes (the feed after a stamp, say).
    for (std::size_t i = 1; i < commands.size(); ++i) (void)client.command(commands[i]);
    // The round trip's error is returned even when the single writes above succeed, as their
    // results are dropped.
    return replies.error();
  }
  for (std::size_t i = 0; i < replies.value().size(); ++i) {
    if (replies.value()[i].is_error()) {
      const std::string& text = replies.value()[i].text;
      // Only the verb is quoted, not the name or value, and the position counts from 1: a refused
      // second write of three reads "SET (command 2 of 3)".
      Support::Error e = Support::Error::failure("redis " + client.address() + ": " + commands[i].front() +
                                                 " (command " + std::to_string(i + 1) + " of " +
                                                 std::to_string(commands.size()) + "): " + text);
      if (!server_not_ready(text)) e.kind = Support::Error::Kind::Refused;
      return e;
    }
  }
  return Support::Status::success();
}

Subscription Subscribe(const RedisClient& client, const std::string& channel,
                       const CodingFunction& /*coding*/) {
  // The channel name is fixed here, so a later change of mode or key doesn't alter what this
  // subscription listens to, though payloads are decoded under the mode and key current at each
  // receive.
  Subscription sub(client, pass_through() ? channel : Custom_encrypt(bus_key(), channel));
  (void)sub.open();  // on failure the first receive subscribes
  return sub;
}

Support::Result<std::string> Subscriber(Subscription subscription, const CodingFunction& coding) {
  return bus_wrapper::decode_payload(subscription.receive(), coding);
}

Support::Result<std::string> Subscriber(Subscription subscription, const CodingFunction& coding,
                                        std::chrono::milliseconds timeout) {
  // The timeout bounds only the wait for a message; decoding comes after it.
  return bus_wrapper::decode_payload(subscription.receive_for(timeout), coding);
}

Support::Result<std::string> Subscriber(Subscription subscription, const CodingFunction& coding,
                                        std::stop_token stop) {
  return bus_wrapper::decode_payload(subscription.receive(std::move(stop)), coding);
}

}  // namespace SafeRedis
