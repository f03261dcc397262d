/*
 * Checks how a scanner judges Redis replies while their bytes are still arriving. A table of cases
 * gives the bytes, the bound and the expected verdict, and a helper arms a new scanner and feeds
 * it those bytes in pieces of several sizes. The last test keeps one scanner for a long run of
 * replies instead. A scanner remembers its place in the framing and the replies still armed from
 * one call to the next, so arm comes before the first scan.
 */
#include "SafeRedis_Core/ReplyScanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using SafeRedis::kShortReply;
using SafeRedis::ReplyBound;
using SafeRedis::ReplyScanner;
using SafeRedis::value_reply;
using Verdict = SafeRedis::ReplyScanner::Verdict;

namespace {

struct Case {
  const char* name;
  // With 0 nothing is armed and even a string of 100000 bytes passes; bytes after the last armed
  // reply pass in the same way.
  std::size_t replies;  // armed with `bound`
  ReplyBound bound;
  std::string bytes;
  Verdict verdict;
  // The length given by the refused string's header, compared only when the verdict is Oversize.
  std::uint64_t announced = 0;
};

// The outcome of `bytes` fed in pieces of `piece` bytes: the first verdict
// other than Ok, or Ok.
ReplyScanner::Outcome scan_in_pieces(const Case& c, std::size_t piece) {
  ReplyScanner s;
  s.arm(c.replies, c.bound);
  for (std::size_t at = 0; at < c.bytes.size(); at += piece) {
    // The last piece is cut to what is left: the 11 bytes of "$5\r\nhello\r\n" in threes go in as
    // 3, 3, 3 and 2.
    auto o = s.scan(c.bytes.data() + at, std::min(piece, c.bytes.size() - at));
    if (o.verdict != Verdict::Ok) return o;
  }
  return {};
}

}  // namespace

// Each case cut anywhere (whole, byte by byte, in threes) gives one verdict:
// the framing is followed across reads.
TEST(ReplyScanner, RefusesWhatOutgrowsItsBoundFromTheHeaders) {
  const std::string nested = "*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n";
  // Two limits are at work: in "strings within, the whole over" each string has 4 bytes against
  // 10, but the reply has already reached 4 + 10 + 10 = 24 bytes against 20, with its third
  // element still to come.
  const std::vector<Case> cases = {
      {"a string within its bound", 1, value_reply(5), "$5\r\nhello\r\n", Verdict::Ok},
      {"a string one byte over", 1, value_reply(4), "$5\r\nhello\r\n", Verdict::Oversize, 5},
      {"a flood, its header alone", 1, value_reply(65), "$67108864\r\n", Verdict::Oversize, 67108864},
      {"a nil and an error", 2, value_reply(0), "$-1\r\n-ERR wrong\r\n", Verdict::Ok},
      {"a string in a short reply", 1, kShortReply, "$5000\r\n", Verdict::Oversize, 5000},
      {"a status line without end", 1, kShortReply, "+" + std::string(5000, 'a'), Verdict::TooLong},
      {"an array of a million", 1, kShortReply, "*1000000\r\n", Verdict::TooLong},
      {"a pipeline's second reply", 2, value_reply(3), "$3\r\nabc\r\n$4\r\n", Verdict::Oversize, 4},
      {"arrays, nil and empty, in bound", 1, kShortReply, "*3\r\n:1\r\n*-1\r\n*2\r\n*0\r\n$1\r\nx\r\n+OK\r\n",
       Verdict::Ok},
      {"strings within, the whole over", 1, ReplyBound{10, 20}, "*3\r\n$4\r\nabcd\r\n$4\r\nabcd\r\n",
       Verdict::TooLong},
      {"replies after the armed ones", 1, kShortReply, "+OK\r\n$100000\r\n", Verdict::Ok},
      {"no bound", 0, kShortReply, "$100000\r\n" + std::string(100000, 'x') + "\r\n", Verdict::Ok},
      {"arrays nested too deep", 1, ReplyBound{}, nested, Verdict::Malformed},
      {"an unknown type", 1, ReplyBound{}, "?1\r\n", Verdict::Malformed},
      {"a length with a letter", 1, ReplyBound{}, "$1x\r\nx\r\n", Verdict::Malformed},
      {"a length of -2", 1, ReplyBound{}, "$-2\r\n", Verdict::Malformed},
      {"a length of 19 digits", 1, ReplyBound{}, "$1000000000000000000\r\n", Verdict::Malformed},
      {"a length of no digits", 1, ReplyBound{}, "*\r\n", Verdict::Malformed},
      {"a CR inside a length", 1, ReplyBound{}, "$1\r2\r\n", Verdict::Malformed},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {c.bytes.size(), std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE(std::string(c.name) + ", in pieces of " + std::to_string(piece));
      auto o = scan_in_pieces(c, piece);
      EXPECT_EQ(o.verdict, c.verdict);
      if (c.verdict == Verdict::Oversize) {
        EXPECT_EQ(o.announced, c.announced);
      }
    }
  }
}

// The bound of one reply starts again at the next: a run of short replies,
// each within the bound, never adds up to a refusal.
TEST(ReplyScanner, EachReplyHasTheWholeBound) {
  ReplyScanner s;
  s.arm(1000, ReplyBound{8, 16});
  for (int i = 0; i < 1000; ++i) {
    // These replies take 14 and 12 bytes, each under 16; a count carried over would reach 26 at
    // the second one.
    const std::string reply = i % 2 ? "$8\r\nabcdefgh\r\n" : "*2\r\n:1\r\n:2\r\n";
    ASSERT_EQ(s.scan(reply.data(), reply.size()).verdict, Verdict::Ok) << i;
  }
}
