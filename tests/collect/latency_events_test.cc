// The readers of LATENCY LATEST and SLOWLOG GET replies, and what their entries
// become as events: the baseline, one spike event per class, slow commands
// gathered into at most one event a minute (time driven by the test).
#include "collect/latency_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/json_rules.h"
#include "collect/latency_replies.h"

namespace qm::collect {
namespace {

using redis::Reply;
using namespace std::chrono_literals;

// These builders make reply trees in memory, so the readers can be fed shapes that a real server
// would not send, such as text where a number belongs.
Reply ArrayReply(std::vector<Reply> e) { return Reply::Array(std::move(e)); }
Reply IntReply(std::int64_t v) { return Reply::Integer(v); }
Reply BulkReply(std::string s) { return Reply::Bulk(std::move(s)); }

// The field order is the one the reader expects: class, time of the last spike in Unix seconds,
// latest latency, largest latency. The expected LatencySpike rows list their values in the same
// order, so a swap here shows up as swapped figures in the table.
Reply SpikeReply(std::string event, std::int64_t time, std::int64_t latest, std::int64_t max) {
  return ArrayReply({BulkReply(std::move(event)), IntReply(time), IntReply(latest), IntReply(max)});
}

// The entry's time is derived from its id, so an expected row can be checked by eye: id 7 gives
// 1765800007. It builds the full six-field entry; cases with fewer fields, or fields of the wrong
// type, are put together by hand in the table.
Reply SlowReply(std::int64_t id, std::int64_t us, std::vector<std::string> args,
                std::string addr = "127.0.0.1:5000", std::string name = "worker-1") {
  std::vector<Reply> a;
  for (std::string& s : args) a.push_back(BulkReply(std::move(s)));
  return ArrayReply({IntReply(id), IntReply(1765800000 + id), IntReply(us),
                     ArrayReply(std::move(a)), BulkReply(std::move(addr)),
                     BulkReply(std::move(name))});
}

// Runs a table of reply cases through `read`: each gives `want`, or an error that
// starts with `error` when that is non-empty.
template <typename Case, std::size_t N, typename Read>
void ExpectReads(const Case (&cases)[N], Read read) {
  // An ASSERT that fails returns from this helper, so the rows after it are not run, while a
  // failed EXPECT lets the loop go on. The case name in each message is what tells the rows apart.
  for (const Case& c : cases) {
    const auto got = read(c.reply);
    // This looks at the first character, so an empty string means that the read must succeed. The
    // pointer itself must not be null.
    if (*c.error) {
      ASSERT_FALSE(got) << c.name;
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test. A row may therefore leave out the detail at the end of a message.
      EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u)
          << c.name << ": " << got.error().message();
    } else {
      // This has to be an ASSERT, as the next line dereferences the result. The error text is
      // evaluated only when the check fails, so it is not touched on a good read.
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// One bad entry fails the whole read: the row with a good entry 0 and an integer as entry 1 wants
// an error and not the one good spike. Numbers may arrive as text, but the text must be a number
// throughout, so "7" is read and "12ms" is refused.
TEST(LatencyReplies, LatencyLatest) {
  struct Case {
    const char* name;
    Reply reply;
    std::vector<LatencySpike> want;
    const char* error;  // non-empty: the start of the error
  };
  const Case cases[] = {
      {"empty: monitor off or nothing yet", ArrayReply({}), {}, ""},
      {"two classes",
       ArrayReply(
           {SpikeReply("command", 1765800000, 205, 310), SpikeReply("fork", 1765800001, 12, 12)}),
       {{"command", 1765800000, 205, 310}, {"fork", 1765800001, 12, 12}},
       ""},
      {"numbers as text, extra fields ignored",
       ArrayReply({ArrayReply({BulkReply("aof-write"), BulkReply("1765800000"), BulkReply("7"),
                               BulkReply("9"), BulkReply("x")})}),
       {{"aof-write", 1765800000, 7, 9}},
       ""},
      {"not an array", BulkReply("oops"), {}, "LATENCY LATEST: reply is bulk"},
      {"nil", Reply(), {}, "LATENCY LATEST: reply is nil"},
      {"short entry",
       ArrayReply({ArrayReply({BulkReply("command"), IntReply(1), IntReply(2)})}),
       {},
       "LATENCY LATEST: entry 0"},
      {"entry not an array",
       ArrayReply({SpikeReply("a", 1, 1, 1), IntReply(3)}),
       {},
       "LATENCY LATEST: entry 1"},
      {"latency not a number",
       ArrayReply(
           {ArrayReply({BulkReply("command"), IntReply(1), BulkReply("12ms"), IntReply(2)})}),
       {},
       "LATENCY LATEST: entry 0: time or latency"},
      {"no event name",
       ArrayReply({ArrayReply({IntReply(5), IntReply(1), IntReply(2), IntReply(3)})}),
       {},
       "LATENCY LATEST: entry 0"},
  };
  ExpectReads(cases, ReadLatencyLatest);
}

TEST(LatencyReplies, Slowlog) {
  // This imitates a list the server has shortened: 31 real arguments and a last element that says
  // how many were left out. That element is not an argument itself, so the wanted count is 31 + 70
  // = 101, and the command name comes from the first element, "k0", in upper case.
  std::vector<Reply> many_args;
  for (int i = 0; i < 31; ++i) many_args.push_back(BulkReply("k" + std::to_string(i)));
  many_args.push_back(BulkReply("... (70 more arguments)"));
  struct Case {
    const char* name;
    Reply reply;
    std::vector<SlowEntry> want;
    const char* error;
  };
  // An entry keeps the command name and the number of arguments, and the arguments themselves must
  // not get through: "get user:1234" becomes GET with 2. A second word is kept only for a command
  // that has subcommands, and only if it looks like a word, hence CONFIG|GET but plain OBJECT for
  // "k 1\nx". In the overflow row, adding GET to the claimed 9223372036854775807 would pass the
  // range of the count, so it stays at INT64_MAX. Client name and address are each cut to 128
  // characters.
  const Case cases[] = {
      {"empty", ArrayReply({}), {}, ""},
      {"a script with a secret-looking argument: name and count only",
       ArrayReply({SlowReply(7, 205300, {"eval", "return 1", "0", "s3cr3t-arg"})}),
       {{7, 1765800007, 205300, "EVAL", 4, "127.0.0.1:5000", "worker-1"}},
       ""},
      {"a subcommand is named",
       ArrayReply({SlowReply(8, 12000, {"config", "get", "*"}, "[::1]:6000", "")}),
       {{8, 1765800008, 12000, "CONFIG|GET", 3, "[::1]:6000", ""}},
       ""},
      {"the second argument of a plain command is a key, never named",
       ArrayReply({SlowReply(9, 15000, {"get", "user:1234"})}),
       {{9, 1765800009, 15000, "GET", 2, "127.0.0.1:5000", "worker-1"}},
       ""},
      {"a subcommand that is no word is left out",
       ArrayReply({SlowReply(10, 11000, {"object", "k 1\nx"})}),
       {{10, 1765800010, 11000, "OBJECT", 2, "127.0.0.1:5000", "worker-1"}},
       ""},
      {"a truncated argument list counts every argument",
       ArrayReply({ArrayReply({IntReply(11), IntReply(1765800011), IntReply(30000),
                               ArrayReply(many_args), BulkReply("a:1"), BulkReply("")})}),
       {{11, 1765800011, 30000, "K0", 101, "a:1", ""}},
       ""},
      {"before Redis 4: no client fields",
       ArrayReply({ArrayReply({IntReply(3), IntReply(1765800003), IntReply(40000),
                               ArrayReply({BulkReply("KEYS"), BulkReply("*")})})}),
       {{3, 1765800003, 40000, "KEYS", 2, "", ""}},
       ""},
      {"odd characters in a command name are dropped",
       ArrayReply({SlowReply(12, 10000, {"my\x01mod.cmd\r\n", "x"})}),
       {{12, 1765800012, 10000, "MYMOD.CMD", 2, "127.0.0.1:5000", "worker-1"}},
       ""},
      {"more arguments claimed than a count holds: the count is held at its largest",
       ArrayReply({SlowReply(14, 10000, {"GET", "... (9223372036854775807 more arguments)"})}),
       {{14, 1765800014, 10000, "GET", INT64_MAX, "127.0.0.1:5000", "worker-1"}},
       ""},
      {"a long client name and address are cut",
       ArrayReply({SlowReply(15, 10000, {"GET"}, std::string(300, 'a'), std::string(300, 'n'))}),
       {{15, 1765800015, 10000, "GET", 1, std::string(128, 'a'), std::string(128, 'n')}},
       ""},
      {"no arguments",
       ArrayReply({SlowReply(13, 10000, {})}),
       {{13, 1765800013, 10000, "?", 0, "127.0.0.1:5000", "worker-1"}},
       ""},
      {"an error reply", Reply::Error("ERR x"), {}, "SLOWLOG GET: reply is error"},
      {"short entry",
       ArrayReply({ArrayReply({IntReply(1), IntReply(2), IntReply(3)})}),
       {},
       "SLOWLOG GET: entry 0"},
      {"id not a number",
       ArrayReply({ArrayReply({BulkReply("x"), IntReply(2), IntReply(3), ArrayReply({})})}),
       {},
       "SLOWLOG GET: entry 0: id, time or duration"},
      {"arguments not an array",
       ArrayReply({SlowReply(1, 1, {"GET"}),
                   ArrayReply({IntReply(2), IntReply(2), IntReply(3), BulkReply("GET k")})}),
       {},
       "SLOWLOG GET: entry 1: arguments"},
      {"an argument not text",
       ArrayReply({ArrayReply({IntReply(2), IntReply(2), IntReply(3),
                               ArrayReply({BulkReply("GET"), ArrayReply({})})})}),
       {},
       "SLOWLOG GET: entry 0: an argument"},
      {"client address not text",
       ArrayReply({ArrayReply({IntReply(2), IntReply(2), IntReply(3),
                               ArrayReply({BulkReply("GET")}), IntReply(5), BulkReply("n")})}),
       {},
       "SLOWLOG GET: entry 0: client"},
  };
  ExpectReads(cases, ReadSlowlog);
}

// The watch compares each read with the one before it, by class and time. The calls below depend
// on each other, so their order matters.
TEST(SpikeWatch, BaselineThenOneEventPerNewSpike) {
  SpikeWatch watch;
  EXPECT_TRUE(watch.Next({{"command", 100, 250, 900}, {"fork", 90, 20, 20}}).empty())
      << "spikes already there at start";
  EXPECT_TRUE(watch.Next({{"command", 100, 250, 900}, {"fork", 90, 20, 20}}).empty());

  // For "command" the latency fell from 250 to 205 and the maximum stayed at 900; the time moving
  // from 100 to 105 is what makes it a new spike. "fork" is unchanged and gives nothing, and a
  // class not seen before gives an event at once.
  const std::vector<api::Event> events = watch.Next(
      {{"command", 105, 205, 900}, {"fork", 90, 20, 20}, {"aof-fsync-always", 105, 30, 30}});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Type, "Redis Latency Spike");
  EXPECT_EQ(events[0].Level, "warn");
  EXPECT_EQ(events[0].Metric, "redis.status.latency_monitor");
  EXPECT_EQ(events[0].Message, "latency spike in command: 205 ms, max 900 ms");
  // Comparing parsed objects makes the order of keys irrelevant, but an extra or missing key still
  // fails.
  EXPECT_EQ(api::Json::parse(events[0].Meta),
            (api::Json{{"event", "command"}, {"time", 105}, {"latency_ms", 205}, {"max_ms", 900}}));
  EXPECT_EQ(events[1].Message, "latency spike in aof-fsync-always: 30 ms, max 30 ms");

  // LATENCY RESET empties the list; a class that comes back is a new spike.
  EXPECT_TRUE(watch.Next({}).empty());
  // This is the very entry of the earlier reads, time 90 included. It counts as new because the
  // empty read replaced what the watch remembered.
  ASSERT_EQ(watch.Next({{"fork", 90, 20, 20}}).size(), 1u);
}

// Only id and duration vary, and the time follows from the id (id 5 gives 1005), so a test can
// tell entries apart by these two. Callers must list the pairs with the highest id first.
std::vector<SlowEntry> Entries(std::vector<std::pair<std::int64_t, std::int64_t>> id_us) {
  std::vector<SlowEntry> out;  // newest first, as the server sends them
  for (auto [id, us] : id_us) {
    out.push_back({.id = id,
                   .time = 1000 + id,
                   .duration_us = us,
                   .command = "EVAL",
                   .args = 4,
                   .client_addr = "127.0.0.1:5000",
                   .client_name = "w"});
  }
  return out;
}

// The ids come back in the order of the event's entries, so comparing them checks the ranking as
// well as the selection.
std::vector<std::int64_t> ShownIds(const api::Event& e) {
  std::vector<std::int64_t> ids;
  const api::Json meta = api::Json::parse(e.Meta);
  for (const api::Json& entry : meta["entries"]) {
    ids.push_back(entry["id"].get<std::int64_t>());
  }
  return ids;
}

TEST(SlowCommandDigest, BaselineThenAtMostOneEventAMinuteWithTheSlowest) {
  SlowCommandDigest digest;
  // Time is an argument of Next, so the minute passes without sleeping and any fixed start will
  // do. The first event is wanted 10 s after the baseline, which shows that the baseline itself
  // does not start the minute's wait.
  const SlowCommandDigest::Clock::time_point t0{};
  EXPECT_FALSE(digest.Next(Entries({{4, 90000}, {3, 80000}}), t0)) << "old entries";

  const std::optional<api::Event> first = digest.Next(Entries({{5, 205300}, {4, 90000}}), t0 + 10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Type, "Redis Slow Command");
  EXPECT_EQ(first->Metric, "redis.status.slowlog");
  // The 205300 µs are shown as milliseconds with one decimal. Entry 4 is in the same read but was
  // part of the baseline, hence a count of 1.
  EXPECT_EQ(first->Message, "1 slow command, slowest EVAL 205.3 ms from w at 127.0.0.1:5000");
  const api::Json meta = api::Json::parse(first->Meta);
  EXPECT_EQ(meta["count"], 1);
  EXPECT_EQ(meta["entries"][0], (api::Json{{"id", 5},
                                           {"time", 1005},
                                           {"command", "EVAL"},
                                           {"duration_us", 205300},
                                           {"args", 4},
                                           {"client_name", "w"},
                                           {"client_addr", "127.0.0.1:5000"}}));

  // Inside the minute: gathered, not sent; seven entries in two reads keep the
  // five slowest.
  EXPECT_FALSE(digest.Next(Entries({{8, 30000}, {7, 70000}, {6, 10000}}), t0 + 20s));
  // The minute runs from the event sent at 10 s: 69 s is 59 s after it and still held back, 70 s
  // is exactly 60 s after it and sends.
  EXPECT_FALSE(digest.Next(Entries({{12, 50000}, {11, 60000}, {10, 20000}, {9, 40000}}), t0 + 69s));
  EXPECT_FALSE(digest.Next(Entries({{12, 50000}}), t0 + 69s)) << "nothing new, still inside";
  // A read without entries must still reach the digest, since this call is what sends the gathered
  // ones. Unlike in SpikeWatch, an empty read does not forget what was seen: id 12 is not reported
  // again afterwards.
  const std::optional<api::Event> second = digest.Next(Entries({}), t0 + 70s);
  ASSERT_TRUE(second);
  // By duration the seven are 7 (70 ms), 11 (60), 12 (50), 9 (40), 8 (30), 10 (20) and 6 (10). The
  // last two are dropped from the list but stay in the count.
  EXPECT_EQ(ShownIds(*second), (std::vector<std::int64_t>{7, 11, 12, 9, 8}));
  EXPECT_EQ(api::Json::parse(second->Meta)["count"], 7);
  EXPECT_EQ(second->Message, "7 slow commands, slowest EVAL 70.0 ms from w at 127.0.0.1:5000");

  // Nothing gathered: no event, however long after.
  EXPECT_FALSE(digest.Next(Entries({{12, 50000}}), t0 + 300s));
}

TEST(SlowCommandDigest, RenumberedLogAfterARestartKeepsWorking) {
  SlowCommandDigest digest;
  const SlowCommandDigest::Clock::time_point t0{};
  EXPECT_FALSE(digest.Next(Entries({{40, 90000}}), t0));
  // The server restarted: its ids start again from 0, below the last one read.
  const std::optional<api::Event> after = digest.Next(Entries({{1, 20000}, {0, 30000}}), t0 + 1s);
  ASSERT_TRUE(after);
  // Slowest first again: id 0 took 30 ms and id 1 took 20 ms.
  EXPECT_EQ(ShownIds(*after), (std::vector<std::int64_t>{0, 1}));
  // ... and the ones after them are new too.
  EXPECT_FALSE(digest.Next(Entries({{2, 10000}, {1, 20000}}), t0 + 2s));
  // This is 60 s after the event at 1 s, so the held entry goes out. Only id 2 is in it, because
  // id 1 was already reported.
  const std::optional<api::Event> next = digest.Next(Entries({}), t0 + 61s);
  ASSERT_TRUE(next);
  EXPECT_EQ(ShownIds(*next), (std::vector<std::int64_t>{2}));

  // A restart that got as far as the last id read: the same id with another time.
  std::vector<SlowEntry> same_id = Entries({{2, 15000}});
  // Entries gave this one the time 1002, the same as the id 2 already read. With another time it
  // must count as a different command, so an id alone does not identify an entry.
  same_id[0].time = 5000;
  EXPECT_TRUE(digest.Next(same_id, t0 + 200s));
}

}  // namespace
}  // namespace qm::collect
