#pragma once
// The enciphering Redis wrapper of the bus.
//
// In pass-through mode (pass_through(): the crypto switch is exactly
// "QUORVEX_580") names and values travel in plain. In any other mode, the
// default "None" included, they travel as raw Blowfish cipher bytes under the
// bus key (bus_key(), derived on first use when Intialization did not run).
//
// Writers (Set, Mset, Publish) code names and values with the function the
// caller passes; readers (Get, Mget, Subscribe) always encipher names with
// Custom_encrypt and decode values with the function passed. Callers pass
// Custom_encrypt to writers and Custom_decrypt to readers; the bus key is the
// `key` argument the function receives.
//
// Any task may call any operation at any time: the client serialises
// commands on its shared connection; each call keys its own cipher.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "SafeRedis_Core/BusCipher.h"
#include "SafeRedis_Core/RedisClient.h"
#include "Support_Core/Result.h"

namespace SafeRedis {

// A coding function: (bus key, data bytes) -> bytes.
using CodingFunction = std::function<std::string(const std::string& key, const std::string& data)>;

// SET key value. `redis_expr_time` is a count of nanoseconds: 0 or negative
// sets no expiry (a plain SET, which also drops an earlier expiry; -1 is not
// "keep the time to live"); a positive count of whole seconds goes as EX
// seconds, any other positive count as PX milliseconds (at least 1).
// The reply and any error are not looked at.
void Set(const RedisClient& client, const std::string& key, const std::string& value,
         std::int32_t redis_expr_time, const CodingFunction& coding);

// GET. A missing key gives an Error of kind NotFound, an error reply one
// of kind Refused; other failures an Error of kind Failure or Timeout. On
// any error the text is empty.
Support::Result<std::string> Get(const RedisClient& client, const std::string& key,
                                 const CodingFunction& coding);

// GET through RedisClient::get_bounded: a stored value (cipher bytes in
// enciphered mode) longer than `max_bytes` is an Error of kind Refused and
// is not fetched.
Support::Result<std::string> Get_bounded(const RedisClient& client, const std::string& key,
                                         const CodingFunction& coding, std::size_t max_bytes);

// MGET: one entry per key in key order; a missing key gives the three-letter
// text "nil" (never decoded). A failed command gives an Error and no list.
Support::Result<std::vector<std::string>> Mget(const RedisClient& client,
                                               const std::vector<std::string>& keys,
                                               const CodingFunction& coding);

// MSET of key/value pairs. Values are written in pass-through mode as the
// shortest plain decimal that reads back as the same number (2.5 -> "2.5",
// 1e-7 -> "0.0000001"), in enciphered mode with six decimals ("2.500000")
// and then coded. NaN and the infinities are written "NaN", "+Inf", "-Inf".
// The reply and any error are not looked at.
void Mset(const RedisClient& client, const std::vector<std::pair<std::string, double>>& pairs,
          const CodingFunction& coding);

// PUBLISH channel value (coded in enciphered mode). Receivers and errors are
// not looked at.
void Publish(const RedisClient& client, const std::string& channel, const std::string& value,
             const CodingFunction& coding);

// PUBLISH in plain whatever the mode (for the plain outbound channels).
void Publish_UnSafe(const RedisClient& client, const std::string& channel,
                    const std::string& value);

// Writes whose replies nobody needs, gathered and sent in one round trip
// (RedisClient::pipeline, so under the client's command time-out) in the
// order they were added. Each is coded exactly as the function of the same
// name above codes it, with the mode and bus key of the moment it is added.
class WriteBatch {
 public:
  void Set(const std::string& key, const std::string& value, std::int32_t redis_expr_time,
           const CodingFunction& coding);
  // SET key value in plain whatever the mode, no expiry.
  void Set_UnSafe(const std::string& key, const std::string& value);
  // Nothing for no pairs.
  void Mset(const std::vector<std::pair<std::string, double>>& pairs, const CodingFunction& coding);
  void Publish(const std::string& channel, const std::string& value, const CodingFunction& coding);
  void Publish_UnSafe(const std::string& channel, const std::string& value);

  bool empty() const { return commands_.empty(); }

  // Sends everything added and empties the batch. The Error is the I/O
  // failure of the round trip (some writes may have been done; the writes
  // after the first are then sent again one by one, as single writes would
  // have gone out after the first one failed), else that of the first write
  // the server refused (the later ones were still done); success when every
  // write was accepted.
  Support::Status send(const RedisClient& client);

 private:
  std::vector<std::vector<std::string>> commands_;
};

// Subscribes at once on a connection of its own (the channel enciphered with
// Custom_encrypt in enciphered mode; `coding` is not used) and waits for the
// server's confirmation, so a message published after the return is
// received. When the server cannot be reached the subscription is returned
// unconnected and the first Subscriber call subscribes.
Subscription Subscribe(const RedisClient& client, const std::string& channel,
                       const CodingFunction& coding);

// The payload of the next message (decoded with `coding` in enciphered
// mode), waiting as long as it takes. A receive error gives the Error and
// empty text, never an earlier payload; the next call reconnects and
// re-subscribes.
Support::Result<std::string> Subscriber(Subscription subscription, const CodingFunction& coding);
// The same, waiting at most `timeout` (Error of kind Timeout: no message yet).
Support::Result<std::string> Subscriber(Subscription subscription, const CodingFunction& coding,
                                        std::chrono::milliseconds timeout);
// The same, until `stop` is requested (Error of kind Timeout "stopped").
Support::Result<std::string> Subscriber(Subscription subscription, const CodingFunction& coding,
                                        std::stop_token stop);

// The value text Mset writes for `value` in the given mode (before coding).
std::string mset_value_text(double value, bool pass_through);

}  // namespace SafeRedis
