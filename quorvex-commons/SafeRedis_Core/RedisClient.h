#pragma once
// The Redis client layer of the bus, on top of hiredis' synchronous API.
//
// A RedisClient is a cheap, copyable handle for one server address. Copies
// share one connection, guarded by one mutex, so any task may use any copy at
// any time; commands from several tasks are serialised on that connection.
//
// Contracts common to every command:
// - Constructing a client sends nothing. The connection is made on the first
//   command (dial time-out from the options), then AUTH / SELECT when the
//   options ask for them, then the read and write time-outs are applied.
// - By default every command is bounded by kCommandTimeout, so a server that
//   stops answering fails the command (and the ones queued behind it on the
//   shared connection) instead of freezing the caller. The bounds hold for
//   the whole command: its sending within the write time-out, then its
//   whole reply within the read time-out, so a server that trickles a byte
//   at a time (or reads a byte at a time) cannot stretch it. A
//   CommandDeadline of the calling thread cuts them shorter.
// - The typed helpers but get() bound what they take of a reply: a string
//   announced longer than the command can need is refused from its header,
//   before its body is read, and the connection is dropped (an Error of
//   kind Refused saying the length announced). command(), pipeline() and
//   get() take replies of any size.
// - Arguments are passed binary-safe (length-counted), so names and values may
//   hold any bytes, zero bytes included.
// - An I/O failure (refused dial, dropped connection, time-out, protocol
//   error) is returned as an Error and drops the connection; the next command
//   dials again and re-applies the time-outs. Nothing is retried silently.
// - A reply of the server's error type is not an I/O failure: command() and
//   pipeline() return it as a RedisReply of kind Error; the typed helpers
//   (get, set, ...) turn it into an Error of kind Refused (a bad value or a
//   refused command: WRONGTYPE, NOAUTH, ...), except for the replies of a
//   server that cannot answer yet (server_not_ready: LOADING, BUSY, ...),
//   which are of kind Failure like a lost connection. An AUTH or SELECT
//   refused while connecting is of kind Refused too.
// - The shared connection never enters subscribe mode: SUBSCRIBE, PSUBSCRIBE,
//   SSUBSCRIBE and MONITOR are refused by command() and pipeline(). Use
//   subscribe(), which gives each subscription a connection of its own.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Support_Core/Result.h"

namespace SafeRedis {

// One reply of the server. Nil (a missing key), the empty string and an error
// reply are three different kinds.
struct RedisReply {
  enum class Kind { Nil, Status, Error, Integer, String, Array };
  Kind kind = Kind::Nil;
  std::string text;                  // Status, Error and String
  long long integer = 0;             // Integer
  std::vector<RedisReply> elements;  // Array

  bool is_nil() const { return kind == Kind::Nil; }
  bool is_error() const { return kind == Kind::Error; }
  bool is_string() const { return kind == Kind::String; }
};

// Default bound on sending a command, and on reading its whole reply. A
// server that is paused, swamped, trickling or gone without a reset turns
// into an i/o time-out within this bound, so the programs' PING loops report it and retry rather than
// every task on the connection waiting for good. A local bus answers the
// commands the programs send in milliseconds; 3 s leaves room for a busy
// board. A caller that runs longer commands sets its own (the launcher
// uses 60 s).
inline constexpr std::chrono::milliseconds kCommandTimeout{std::chrono::seconds(3)};

// TCP keep-alive of subscription connections, which have no read time-out:
// probing starts after this much silence and repeats every third of it, and
// three unanswered probes fail the socket. A peer gone without a reset
// (power lost, cable pulled) is so noticed within about twice this time, as
// a receive error that makes the subscription dial again.
inline constexpr std::chrono::seconds kSubscriptionKeepAlive{10};

struct RedisOptions {
  // Bound on establishing the TCP connection (and, for a subscription, on
  // reading the server's confirmation).
  std::chrono::milliseconds dial_timeout{std::chrono::seconds(60)};
  // Bounds of each command: sending it whole, then reading its whole reply
  // (all the replies of a pipeline); zero means none. Subscription
  // connections never have a read time-out (they use TCP keep-alive).
  std::chrono::milliseconds read_timeout{kCommandTimeout};
  std::chrono::milliseconds write_timeout{kCommandTimeout};
  // Database and credentials: the bus uses database 0 and no password; an
  // outside Redis may need them. An empty password sends no AUTH; a user
  // name with a password sends AUTH <username> <password> (server ACLs).
  int db = 0;
  std::string username;
  std::string password;
};

class Subscription;

// Bounds the commands that this thread sends, on any client, for as long as
// it lives, by the end of `left` counted from its making: a caller whose
// tries have an overall bound passes what is left of it, so no dial,
// sending or reply of a try outlives the bound (what is left is counted
// again, on the steady clock, before every wait). A command begun with
// nothing left fails at once (an Error of kind Timeout) without being
// sent. Nested, the earlier end holds. Subscriptions are not cut.
class CommandDeadline {
 public:
  explicit CommandDeadline(std::chrono::milliseconds left);
  ~CommandDeadline();
  CommandDeadline(const CommandDeadline&) = delete;
  CommandDeadline& operator=(const CommandDeadline&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> outer_;
};

// True for the text of an error reply that says the server cannot answer
// now but will (LOADING, BUSY, MASTERDOWN, TRYAGAIN): worth trying again
// like a lost connection, unlike a refusal.
bool server_not_ready(const std::string& reply_text);

class RedisClient {
 public:
  // A client with no address: every command fails (useful as a placeholder).
  RedisClient();
  // `address` is "host:port" (host name or IPv4 address). A malformed address
  // is reported by the first command, not here.
  explicit RedisClient(std::string address, RedisOptions options = {});

  const std::string& address() const;
  const RedisOptions& options() const;

  // Sends one command and returns its reply (kind Error for an error reply).
  // An empty argv is refused.
  Support::Result<RedisReply> command(const std::vector<std::string>& argv) const;

  // Sends every command before reading any reply, in one round trip; replies
  // come back in order, error replies included as kind Error. An I/O failure
  // part way fails the whole call (some commands may have run).
  Support::Result<std::vector<RedisReply>> pipeline(
      const std::vector<std::vector<std::string>>& commands) const;

  // GET: the value; a missing key is an Error of kind NotFound.
  Support::Result<std::string> get(const std::string& key) const;
  // GETRANGE of the first `max_bytes` + 1 bytes, so no more than that is
  // ever fetched, even from a value that grows meanwhile: a value longer
  // than `max_bytes` is an Error of kind Refused saying its length (STRLEN,
  // after the refusal; a server that announces more than it was asked for
  // is refused with the length it announced, before the value is read). An
  // empty range is told from a missing key by EXISTS: a missing key is an
  // Error of kind NotFound.
  Support::Result<std::string> get_bounded(const std::string& key, std::size_t max_bytes) const;
  // SET key value (no expiry; drops an earlier one).
  Support::Status set(const std::string& key, const std::string& value) const;
  // PUBLISH: the number of subscribers that received the message.
  Support::Result<long long> publish(const std::string& channel, const std::string& message) const;
  // PING: success on the reply PONG.
  Support::Status ping() const;
  // EXISTS key.
  Support::Result<bool> exists(const std::string& key) const;

  // Opens a subscription to `channel` on a connection of its own (same
  // address and options, no read time-out, TCP keep-alive of
  // kSubscriptionKeepAlive): sends SUBSCRIBE and reads the
  // server's confirmation before returning, so a message published after this
  // returns is not missed. The dial and the confirmation, all told, are
  // bounded by the dial time-out.
  Support::Result<Subscription> subscribe(const std::string& channel) const;

  // Closes the shared connection (the next command dials again).
  void disconnect() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// A subscription to one channel. Copies share the connection; a subscription
// is meant to be received on by one task (calls are serialised regardless).
//
// Receiving:
// - Subscription confirmations and other non-message replies are skipped;
//   the result is the payload of the next message, bytes as sent.
// - An idle channel is not an error: receive() waits as long as it takes;
//   receive_for() returns an Error of kind Timeout for "no message yet" and
//   keeps the connection.
// - A dropped connection makes the receive return an Error (kind Failure)
//   once and closes the connection; the next receive dials again and
//   re-subscribes before waiting. If that fails, it returns the error (each
//   call tries once; pace the retries yourself). Messages published while no
//   connection was subscribed are lost, as Redis pub/sub does not keep them.
//   Re-subscribing (dial and confirmation) is bounded by the dial time-out,
//   not by a receive's own time-out.
class Subscription {
 public:
  // A subscription that is not yet connected: the first receive connects and
  // subscribes. RedisClient::subscribe() is the usual way to make one.
  Subscription(const RedisClient& client, std::string channel);

  const std::string& channel() const;
  // True while a subscribed connection is open.
  bool connected() const;

  // Connects and subscribes now when not connected (no-op otherwise).
  Support::Status open();

  // Waits without limit for the next message.
  Support::Result<std::string> receive();
  // Waits at most `timeout` (Error of kind Timeout when nothing came).
  Support::Result<std::string> receive_for(std::chrono::milliseconds timeout);
  // Waits until a message arrives or `stop` is requested (then an Error of
  // kind Timeout with the text "stopped"). The request wakes the wait at
  // once (an eventfd polled beside the socket), so an idle wait costs no
  // wake-ups; where no eventfd can be had, the stop is noticed within 100 ms.
  Support::Result<std::string> receive(std::stop_token stop);

  // Closes the connection (the next receive re-subscribes).
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace SafeRedis
