#include "redis/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::redis {
namespace {

Reply Arr(std::vector<Reply> e) { return Reply::Array(std::move(e)); }

struct Fixture {
  std::string bytes;
  Reply want;
  std::string want_error;  // empty: `want` is expected
};

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

std::string Nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "*1\r\n";
  return s + ":1\r\n";
}

Reply NestedReply(int depth) {
  Reply r = Reply::Integer(1);
  for (int i = 0; i < depth; ++i) r = Arr({r});
  return r;
}

const std::vector<Fixture>& Fixtures() {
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
                  const std::string& how) {
  SCOPED_TRACE(how + " of " + ::testing::PrintToString(f.bytes.substr(0, 40)));
  ReplyReader r;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    r.Feed(pieces[i]);
    auto got = r.Next();
    const bool last = i + 1 == pieces.size();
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
    EXPECT_FALSE(r.mid_reply());
  }
}

TEST(ReplyReader, EveryFixtureAtEverySplitPoint) {
  for (const Fixture& f : Fixtures()) {
    const std::string_view b = f.bytes;
    CheckFeeding(f, {b}, "whole");
    for (std::size_t k = 1; k < b.size(); ++k) {
      CheckFeeding(f, {b.substr(0, k), b.substr(k)}, "split at " + std::to_string(k));
    }
    if (b.size() < 200) {
      std::vector<std::string_view> bytes;
      for (std::size_t k = 0; k < b.size(); ++k) bytes.push_back(b.substr(k, 1));
      CheckFeeding(f, bytes, "byte by byte");
    }
  }
}

TEST(ReplyReader, PipelinedRepliesComeOutInOrder) {
  ReplyReader r;
  std::vector<Reply> want;
  std::string all;
  for (const Fixture& f : Fixtures()) {
    if (!f.want_error.empty()) continue;
    all += f.bytes;
    want.push_back(f.want);
  }
  // In chunks of an odd size so replies straddle feeds.
  std::vector<Reply> got;
  for (std::size_t i = 0; i < all.size(); i += 7) {
    r.Feed(std::string_view(all).substr(i, 7));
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
  // refuse such a reservation).
  for (const char* header : {"*1000000000\r\n:1\r\n", "$536870912\r\nabc",
                             "*4000000000\r\n*4000000000\r\n"}) {
    ReplyReader r;
    r.Feed(header);
    auto got = r.Next();
    ASSERT_TRUE(got) << header;
    EXPECT_FALSE(got->has_value());
    EXPECT_TRUE(r.mid_reply());
  }
}

TEST(ReplyReader, WriteSpaceKeepsUnparsedBytes) {
  // Large values fed in small commits through WriteSpace, the way the connection
  // reads from its socket.
  const std::string big(100000, 'x');
  const std::string wire = "$100000\r\n" + big + "\r\n+OK\r\n";
  ReplyReader r;
  std::vector<Reply> got;
  for (std::size_t i = 0; i < wire.size(); i += 4096) {
    const std::size_t n = std::min<std::size_t>(4096, wire.size() - i);
    auto space = r.WriteSpace(n);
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

}  // namespace
}  // namespace qm::redis
