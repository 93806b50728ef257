/*
 * Feeds raw protocol bytes to a ReplyReader, without a socket, and checks what Next hands out.
 * Next has three results: a reply, an empty optional when more bytes are needed, or a protocol
 * error that stays. Bytes go in through Feed, or through WriteSpace and then Commit; where one
 * feed may hold several replies, Next is called until it comes back empty. One table of good and
 * broken inputs serves the split and pipelining tests, while the later tests set Limits and watch
 * the buffer's capacity.
 */
#include "redis/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::redis {
namespace {

Reply Arr(std::vector<Reply> e) { return Reply::Array(std::move(e)); }

// A row with want_error leaves want at its default, and it is not looked at.
struct Fixture {
  std::string bytes;
  Reply want;
  std::string want_error;  // empty: `want` is expected
};

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// Puts depth one-element arrays around the integer 1: Nested(2) is "*1\r\n*1\r\n:1\r\n". The table
// uses 16, which is accepted, and 17, which is refused.
std::string Nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "*1\r\n";
  return s + ":1\r\n";
}

// Builds from the inside out and must match Nested for the same depth.
Reply NestedReply(int depth) {
  Reply r = Reply::Integer(1);
  for (int i = 0; i < depth; ++i) r = Arr({r});
  return r;
}

const std::vector<Fixture>& Fixtures() {
  // Built once and kept, so the string views which tests take into the bytes stay valid. Several
  // rows sit on a limit: 4093 letters with the plus sign and line end make a line of exactly 4096
  // bytes and pass, 4094 letters fail. The bulk length 536870913 is one more than the largest
  // accepted.
  static const std::vector<Fixture> f = {
      {"+OK\r\n", Reply::Status("OK"), ""},
      {"+PONG\r\n", Reply::Status("PONG"), ""},
      {"+\r\n", Reply::Status(""), ""},
      {"+hello world\r\n", Reply::Status("hello world"), ""},
      {"-ERR wrong\r\n", Reply::Error("ERR wrong"), ""},
      {":-42\r\n", Reply::Integer(-42), ""},
      {":0\r\n", Reply::Integer(0), ""},
      {":9223372036854775807\r\n", Reply::Integer(INT64_MAX), ""},
      {":-9223372036854775808\r\n", Reply::Integer(INT64_MIN), ""},
      {"$0\r\n\r\n", Reply::Bulk(""), ""},
      {"$5\r\nhe\r\nl\r\n", Reply::Bulk("he\r\nl"), ""},
      {"$-1\r\n", Reply(), ""},
      {"*-1\r\n", Reply(), ""},
      {"*0\r\n", Arr({}), ""},
      {"*3\r\n$1\r\na\r\n$-1\r\n*2\r\n:1\r\n+x\r\n",
       Arr({Reply::Bulk("a"), Reply(), Arr({Reply::Integer(1), Reply::Status("x")})}), ""},
      {"+" + Repeat('a', 4093) + "\r\n", Reply::Status(Repeat('a', 4093)), ""},
      {Nested(16), NestedReply(16), ""},
      // Broken replies.
      {":\r\n", {}, "kvlink: malformed integer"},
      {":-\r\n", {}, "kvlink: malformed integer"},
      {":+5\r\n", {}, "kvlink: illegal bytes in length"},
      {":12a\r\n", {}, "kvlink: illegal bytes in length"},
      {":9223372036854775808\r\n", {}, "kvlink: integer out of range"},
      {":-9223372036854775809\r\n", {}, "kvlink: integer out of range"},
      {"$\r\n", {}, "kvlink: malformed length"},
      {"*\r\n", {}, "kvlink: malformed length"},
      {"$-2\r\n", {}, "kvlink: illegal bytes in length"},
      {"*1x\r\n", {}, "kvlink: illegal bytes in length"},
      {"$99999999999999999999\r\n", {}, "kvlink: length out of range"},
      {"*9223372036854775808\r\n", {}, "kvlink: length out of range"},
      {"$536870913\r\n", {}, "kvlink: bulk string too long"},
      {"$3\r\nabcd\r\n", {}, "kvlink: bad bulk string format"},
      {"$3\r\nabc\n", {}, "kvlink: bad response line terminator"},
      {"+OK\n", {}, "kvlink: bad response line terminator"},
      {"\n", {}, "kvlink: bad response line terminator"},
      {"\r\n", {}, "kvlink: short response line"},
      {"?x\r\n", {}, "kvlink: unexpected response line"},
      {"+" + Repeat('a', 4094) + "\r\n", {}, "kvlink: long response line"},
      {"$1\r\nx" + Repeat('a', 4096), {}, "kvlink: long response line"},
      {Nested(17), {}, "kvlink: reply nested too deeply"},
      {"*2\r\n:1\r\n:x\r\n", {}, "kvlink: illegal bytes in length"},
  };
  return f;
}

// Feeds `bytes` in the given pieces, calling Next after each, and checks that
// nothing but "more" comes out before the last piece (an error may show early).
void CheckFeeding(const Fixture& f, const std::vector<std::string_view>& pieces,
                  const std::string& how, ReplyReader::Limits limits = {}) {
  // Shows only the first 40 bytes, as some inputs run to 4 KB.
  SCOPED_TRACE(how + " of " + ::testing::PrintToString(f.bytes.substr(0, 40)));
  ReplyReader r(limits);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    r.Feed(pieces[i]);
    auto got = r.Next();
    const bool last = i + 1 == pieces.size();
    // Broken input may fail at any piece, as soon as the fault is visible, and the check ends
    // there. It must have failed by the last piece and must never yield a reply.
    if (!f.want_error.empty()) {
      if (!got) {
        ASSERT_EQ(got.error().message(), f.want_error);
        EXPECT_TRUE(got.error().is(ErrorKind::kProtocol));
        return;
      }
      ASSERT_FALSE(got->has_value()) << "a reply came out of broken input";
      ASSERT_FALSE(last) << "no error after all bytes";
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    if (!last) {
      ASSERT_FALSE(got->has_value()) << "reply before all bytes were fed";
      continue;
    }
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, f.want) << ToString(**got);
    // Nothing may be left over once the reply is out, or the next one would start out of step.
    EXPECT_FALSE(r.mid_reply());
  }
}

TEST(ReplyReader, EveryFixtureAtEverySplitPoint) {
  // A one-byte first buffer makes every feed grow or compact it.
  ReplyReader::Limits tiny_buffer;
  tiny_buffer.buffer = 1;
  for (const Fixture& f : Fixtures()) {
    const std::string_view b = f.bytes;
    CheckFeeding(f, {b}, "whole");
    // Starts at 1 and stops before the size, so neither piece is empty: the five bytes of
    // "+OK\r\n" give four splits.
    for (std::size_t k = 1; k < b.size(); ++k) {
      CheckFeeding(f, {b.substr(0, k), b.substr(k)}, "split at " + std::to_string(k));
    }
    // Leaves out the inputs of about 4 KB, which would need thousands of feeds each; the split
    // loop above still covers them.
    if (b.size() < 200) {
      std::vector<std::string_view> bytes;
      for (std::size_t k = 0; k < b.size(); ++k) bytes.push_back(b.substr(k, 1));
      CheckFeeding(f, bytes, "byte by byte");
      CheckFeeding(f, bytes, "byte by byte, tiny buffer", tiny_buffer);
    }
  }
}

TEST(ReplyReader, PipelinedRepliesComeOutInOrder) {
  ReplyReader r;
  std::vector<Reply> want;
  std::string all;
  for (const Fixture& f : Fixtures()) {
    // Broken rows are left out because an error would stop the reader for all replies after it.
    if (!f.want_error.empty()) continue;
    all += f.bytes;
    want.push_back(f.want);
  }
  // In chunks of an odd size so replies straddle feeds.
  std::vector<Reply> got;
  for (std::size_t i = 0; i < all.size(); i += 7) {
    r.Feed(std::string_view(all).substr(i, 7));
    // Seven bytes can finish more than one reply, as "+\r\n" takes only three, so one call to Next
    // per feed would fall behind.
    for (;;) {
      auto next = r.Next();
      ASSERT_TRUE(next) << next.error().message();
      if (!next->has_value()) break;
      got.push_back(std::move(**next));
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(r.mid_reply());
}

TEST(ReplyReader, ErrorIsSticky) {
  ReplyReader r;
  // A valid reply follows the bad line in the same feed, and another comes later. Neither may come
  // out: after a bad line the reader cannot know where the next reply starts.
  r.Feed("?\r\n+OK\r\n");
  ASSERT_FALSE(r.Next());
  r.Feed("+OK\r\n");
  auto again = r.Next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "kvlink: unexpected response line");
}

TEST(ReplyReader, AnnouncedLengthsAllocateNothingBeforeTheBytes) {
  // A billion elements or half a gigabyte announced with nothing behind them must
  // neither fail nor reserve memory for them (the sanitizers' allocator would
  // refuse such a reservation). The reply limits are lifted to let them through.
  ReplyReader::Limits unlimited;
  unlimited.max_elements = SIZE_MAX;
  unlimited.max_reply_bytes = SIZE_MAX;
  for (const char* header :
       {"*1000000000\r\n:1\r\n", "$536870912\r\nabc", "*4000000000\r\n*4000000000\r\n"}) {
    ReplyReader r(unlimited);
    r.Feed(header);
    auto got = r.Next();
    ASSERT_TRUE(got) << header;
    // No reply and no error: the reader is waiting for the announced rest, and mid_reply says so.
    EXPECT_FALSE(got->has_value());
    EXPECT_TRUE(r.mid_reply());
  }
}

TEST(ReplyReader, WriteSpaceKeepsUnparsedBytes) {
  // Large values fed in small commits through WriteSpace, the way the connection
  // reads from its socket.
  const std::string big(100000, 'x');
  // The wire is 9 + 100000 + 2 + 5 = 100016 bytes, so 24 rounds commit 4096 bytes and the last
  // commits 1712.
  const std::string wire = "$100000\r\n" + big + "\r\n+OK\r\n";
  ReplyReader r;
  std::vector<Reply> got;
  for (std::size_t i = 0; i < wire.size(); i += 4096) {
    const std::size_t n = std::min<std::size_t>(4096, wire.size() - i);
    auto space = r.WriteSpace(n);
    // The space may be larger than asked for, which is why Commit is told how many bytes were
    // really written.
    ASSERT_GE(space.size(), n);
    std::copy_n(wire.data() + i, n, space.data());
    r.Commit(n);
    while (true) {
      auto next = r.Next();
      ASSERT_TRUE(next);
      if (!next->has_value()) break;
      got.push_back(std::move(**next));
    }
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], Reply::Bulk(big));
  EXPECT_EQ(got[1], Reply::Ok());
}

// An empty status is three bytes, a cheap way to put many real elements behind a header.
std::string Statuses(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "+\r\n";
  return s;
}

// The elements of one reply and the memory it takes are capped, nested arrays and
// all, and a header that announces too much fails before its elements arrive.
TEST(ReplyReader, ReplySizeLimits) {
  ReplyReader::Limits defaults;
  ReplyReader::Limits four;
  four.max_elements = 4;
  ReplyReader::Limits small;
  small.max_reply_bytes = 1000;
  // The array slots count towards max_reply_bytes too, so the case that uses this derives its
  // length from the real size. Were a Reply 64 bytes, 1000 / 64 + 1 = 16 slots would take 1024
  // bytes, just over the limit of 1000.
  constexpr std::size_t kElement = sizeof(Reply);
  // One of these fits into 1000 bytes; two carry 1200 and do not.
  const std::string bulk600 = "$600\r\n" + std::string(600, 'b') + "\r\n";
  struct Case {
    const char* name;
    ReplyReader::Limits limits;
    std::string bytes;
    std::string want_error;  // empty: no error
    std::size_t want_replies = 0;
  };
  // Elements are added up over all levels of a reply: with a limit of four, 2 + 2 passes and 2 + 2
  // + 1 fails. The count starts again for the next reply, so two arrays of four both come out. The
  // row with exactly 1048576 elements expects neither error nor reply, since only its header is
  // sent.
  const std::vector<Case> cases = {
      {"huge announced array", defaults, "*9223372036854775807\r\n" + Statuses(100000),
       "kvlink: too many reply elements"},
      {"one past the element limit", defaults, "*1048577\r\n", "kvlink: too many reply elements"},
      {"element limit reached exactly", defaults, "*1048576\r\n", ""},
      {"limit counts nested elements", four, "*2\r\n*2\r\n:1\r\n:2\r\n*1\r\n:3\r\n",
       "kvlink: too many reply elements"},
      {"nested at the limit", four, "*2\r\n*2\r\n:1\r\n:2\r\n:3\r\n", "", 1},
      {"limit is per reply", four, "*4\r\n:1\r\n:2\r\n:3\r\n:4\r\n*4\r\n:1\r\n:2\r\n:3\r\n:4\r\n",
       "", 2},
      {"bulk over the memory limit", small, "$1001\r\n", "kvlink: reply too large"},
      {"bulk strings adding up", small, "*2\r\n" + bulk600 + bulk600, "kvlink: reply too large"},
      {"element slots count", small, "*" + std::to_string(1000 / kElement + 1) + "\r\n",
       "kvlink: reply too large"},
      {"status lines adding up", small,
       "*8\r\n" + std::string("+") + std::string(100, 's') + "\r\n" + std::string("+") +
           std::string(400, 's') + "\r\n",
       "kvlink: reply too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyReader r(c.limits);
    r.Feed(c.bytes);
    // Counts replies that came out before any error, so a limit that strikes too early or too late
    // shows up.
    std::size_t replies = 0;
    std::string error;
    for (;;) {
      auto next = r.Next();
      if (!next) {
        error = next.error().message();
        EXPECT_TRUE(next.error().is(ErrorKind::kProtocol));
        break;
      }
      if (!next->has_value()) break;
      ++replies;
    }
    EXPECT_EQ(error, c.want_error);
    EXPECT_EQ(replies, c.want_replies);
  }
}

// A buffer grown for one large reply must not stay with the connection (a pooled
// connection lives for hours); bytes of the next reply that came with it survive.
TEST(ReplyReader, BufferShrinksAfterALargeReply) {
  const std::string big(1 << 20, 'x');
  ReplyReader r;
  // The trailing "+O" is the start of a second reply that must be carried over when the buffer
  // shrinks.
  r.Feed("$" + std::to_string(big.size()) + "\r\n" + big + "\r\n+O");
  ASSERT_GT(r.buffer_capacity(), big.size());
  auto first = r.Next();
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(**first, Reply::Bulk(big));
  EXPECT_LE(r.buffer_capacity(), ReplyReader::Limits{}.buffer);
  // "+O" is still held, and the "K\r\n" fed next completes it to OK.
  EXPECT_TRUE(r.mid_reply());
  r.Feed("K\r\n");
  auto second = r.Next();
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ(**second, Reply::Ok());
  EXPECT_FALSE(r.mid_reply());

  // An ordinary reply keeps the buffer it was read into.
  r.Feed("+PONG\r\n");
  // Taken after the feed and before Next, so that only a change made by parsing can show.
  const std::size_t cap = r.buffer_capacity();
  ASSERT_TRUE(r.Next());
  EXPECT_EQ(r.buffer_capacity(), cap);
}

// A hostile client name of megabytes in a reply: kept cut, the rest streamed away
// through a buffer that never grows with it, in any split of the input.
TEST(ReplyReader, LongBulkStringsAreCutWhileRead) {
  ReplyReader::Limits keep8;
  // Each bulk string keeps its first 8 bytes: the name of 3 MiB becomes eight letters and
  // 0123456789 becomes 01234567. The elements after a cut one must still be read in step.
  keep8.keep_bulk = 8;
  const std::string name(3 << 20, 'n');
  const std::string bytes = "*3\r\n$3\r\nabc\r\n$" + std::to_string(name.size()) + "\r\n" + name +
                            "\r\n$10\r\n0123456789\r\n+OK\r\n";
  // The first chunk, 4 MiB, holds the whole input in one feed; the others make the long name
  // arrive in many pieces.
  for (std::size_t chunk : {std::size_t{1} << 22, std::size_t{4096}, std::size_t{7}}) {
    SCOPED_TRACE(chunk);
    ReplyReader r(keep8);
    std::vector<Reply> got;
    std::size_t most = 0;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      r.Feed(std::string_view(bytes).substr(at, chunk));
      // Measured before Next can release anything, when the buffer is at its fullest.
      most = std::max(most, r.buffer_capacity());
      for (;;) {
        auto next = r.Next();
        ASSERT_TRUE(next) << next.error().message();
        if (!next->has_value()) break;
        got.push_back(std::move(**next));
      }
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0],
              Reply::Array({Reply::Bulk("abc"), Reply::Bulk("nnnnnnnn"), Reply::Bulk("01234567")}));
    EXPECT_EQ(got[1], Reply::Ok());
    EXPECT_FALSE(r.mid_reply());
    // A single feed of everything has to be held at once, so the 64 KiB bound applies only to the
    // smaller chunks.
    if (chunk < name.size()) {
      EXPECT_LE(most, std::size_t{64} << 10);
    }
  }
  ReplyReader broken(keep8);
  // The dropped bytes are still counted and the line end after them is still checked: "xx" in its
  // place is an error, though the 8 kept bytes were complete.
  broken.Feed("$10\r\n0123456789xx");
  auto next = broken.Next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "kvlink: bad bulk string format");
}

}  // namespace
}  // namespace qm::redis
