#pragma once
// Follows the framing of the replies a server sends (RESP 2: + - : $ *)
// ahead of hiredis' parser, so the client refuses a reply from its headers,
// before its body is read: a string announced longer than the command takes,
// or a reply whose bytes outgrow the command's bound, never reaches the
// parser's buffer. hiredis itself takes a bulk of any announced length, and
// builds the string only once the whole body is buffered.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace SafeRedis {

// What the client takes of one reply.
struct ReplyBound {
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  // The longest string ($<n>) taken, in bytes.
  std::uint64_t bulk = kNone;
  // The bytes of the whole reply on the wire, framing and nested replies
  // included; every line (status, error, integer) counts toward it.
  std::uint64_t total = kNone;
};

// Room for the framing of a bounded reply beside its string, and for an
// error reply in its place (a server's error texts are one short line).
inline constexpr std::uint64_t kReplyFramingBytes = 4096;

// The bound of a reply that is a status, an integer or a short error:
// PING, SET, PUBLISH, EXISTS, STRLEN, AUTH, SELECT.
inline constexpr ReplyBound kShortReply{kReplyFramingBytes, kReplyFramingBytes};

// One string of at most `bulk` bytes (or an error reply).
ReplyBound value_reply(std::uint64_t bulk);

// The length, in characters, of the longest length or count line taken
// ("$<n>", "*<n>"): a 64-bit number and its sign.
inline constexpr std::size_t kMaxHeaderLine = 24;

// Arrays nested deeper than this are refused (hiredis takes 7 levels).
inline constexpr std::size_t kMaxReplyDepth = 8;

class ReplyScanner {
 public:
  enum class Verdict {
    Ok,
    Oversize,   // a string announced longer than ReplyBound::bulk
    TooLong,    // a reply that outgrows ReplyBound::total
    Malformed,  // not the protocol: an unknown type, a bad length or count
  };
  struct Outcome {
    Verdict verdict = Verdict::Ok;
    std::uint64_t announced = 0;  // Oversize: the length announced
  };

  // The next `replies` replies (the one under way counting as the first)
  // are held to `bound`; those after them to none, until the next arm().
  void arm(std::size_t replies, ReplyBound bound);

  // Follows `size` bytes on from where the last call ended. A verdict other
  // than Ok is final: the bytes are not to be parsed, and the connection is
  // to be dropped (reset() before the scanner is used again).
  Outcome scan(const char* data, std::size_t size);

  // Back to the start of a reply, with no bound (a new connection).
  void reset();

 private:
  enum class State { Type, Line, Body };

  // Ends the line of a header or a simple reply.
  Outcome end_line();
  // One element (or a whole reply) is complete.
  void element_done();
  const ReplyBound& bound() const;

  State state_ = State::Type;
  char type_ = 0;
  bool cr_ = false;                // the last byte of the line so far was '\r'
  std::array<char, kMaxHeaderLine> header_{};
  std::size_t header_size_ = 0;
  std::uint64_t body_left_ = 0;    // bytes of a string's body and its CR LF left
  std::uint64_t taken_ = 0;        // bytes of the reply under way
  std::array<std::uint64_t, kMaxReplyDepth> left_{};  // elements left per open array
  std::size_t depth_ = 0;
  std::size_t armed_ = 0;
  ReplyBound bound_{};
};

}  // namespace SafeRedis
