// The LATENCY HISTOGRAM reader on replies captured from redis-server 7.0.15
// (testdata/capture_latency_histogram.sh) and on broken ones, and the window math
// between two reads: differences, percentiles inside a bucket, counters that go
// back, commands that come and go.
#include "collect/latency_histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "collect/latency_window.h"
#include "collect/read_limits.h"
#include "redis/reader.h"

namespace qm::collect {
namespace {

using redis::Reply;

// Binary mode keeps the CRLF line ends of the protocol as they were captured, on every platform. A
// file that can't be opened marks the test as failed, but the function still returns, with an
// empty string.
std::string HistogramCapture(const std::string& name) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/collect/testdata/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Protocol bytes through a reader with the read's own limits.
Result<Reply> ReadWithLimits(const std::string& bytes) {
  // Using the read's own limits makes the captures prove two things: that the parser understands
  // them, and that a real reply fits within the limits.
  redis::ReplyReader reader(kLatencyHistogramLimits);
  reader.Feed(bytes);
  // There are three outcomes: an error, no reply yet because bytes are missing, or a reply. The
  // two layers are checked in this order before both are unwrapped below.
  auto next = reader.Next();
  if (!next) return Fail(next.error().message());
  if (!next->has_value()) return Fail("incomplete");
  return std::move(**next);
}

TEST(LatencyHistogram, CapturedReplies) {
  Result<Reply> small = ReadWithLimits(HistogramCapture("latency_histogram_small.resp"));
  ASSERT_TRUE(small) << small.error().message();
  Result<std::vector<CommandHistogram>> got = ReadLatencyHistogram(*small);
  ASSERT_TRUE(got) << got.error().message();
  // After CONFIG RESETSTAT (counted itself), one call each; the server lists its
  // histograms in no particular order.
  std::vector<std::string> names;
  for (const CommandHistogram& h : *got) {
    names.push_back(h.command);
    EXPECT_EQ(h.calls, 1) << h.command;
    // This must stop the test on failure, as the next line indexes the first bucket.
    ASSERT_EQ(h.buckets.size(), 1u) << h.command;
    EXPECT_EQ(h.buckets[0].count, 1) << h.command;
  }
  // Sorting makes the comparison independent of the order in which the server listed the commands.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config|get", "config|resetstat", "get", "set"}));

  Result<Reply> busy = ReadWithLimits(HistogramCapture("latency_histogram_busy.resp"));
  ASSERT_TRUE(busy) << busy.error().message();
  got = ReadLatencyHistogram(*busy);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_GE(got->size(), 100u);
  bool eval = false;
  for (const CommandHistogram& h : *got) {
    ASSERT_FALSE(h.buckets.empty()) << h.command;
    // Bucket counts are cumulative, so the last bucket has to hold every call of the command.
    EXPECT_EQ(h.buckets.back().count, h.calls) << h.command;
    if (h.command != "eval") continue;
    eval = true;
    EXPECT_EQ(h.calls, 4);  // the slow scripts, 1 to 15 ms: buckets up to 16908 µs
    EXPECT_EQ(h.buckets.back().upper_us, 16908);
  }
  // Without this flag the checks on eval would pass unnoticed if the command were not in the reply
  // at all.
  EXPECT_TRUE(eval);
  EXPECT_NE(std::find_if(got->begin(), got->end(),
                         [](const auto& h) { return h.command == "client|list"; }),
            got->end());
}

Reply BulkOf(std::string s) { return Reply::Bulk(std::move(s)); }
Reply IntOf(std::int64_t v) { return Reply::Integer(v); }
Reply ArrOf(std::vector<Reply> e) { return Reply::Array(std::move(e)); }
// A histogram is a flat list of names and values, and its buckets are again a flat list, bound and
// count in turn: {8, 1, 16, 3} means one call up to 8 µs and three up to 16 µs. An odd number of
// elements can therefore never be valid.
Reply Entry(std::vector<Reply> buckets, std::int64_t calls = 3) {
  return ArrOf(
      {BulkOf("calls"), IntOf(calls), BulkOf("histogram_usec"), ArrOf(std::move(buckets))});
}

TEST(LatencyHistogram, WrongShapesFailWithTheEntry) {
  std::vector<Reply> many_buckets;
  // Bounds and counts both rise here, so the check for the order of buckets can't be what refuses
  // this list.
  for (int i = 1; i <= 65; ++i) many_buckets.insert(many_buckets.end(), {IntOf(i), IntOf(i)});
  std::vector<Reply> many_commands;
  // The "<=" makes one command more than the limit: with 512 allowed, c0 to c512 are 513.
  for (std::size_t i = 0; i <= kLatencyHistogramCommands; ++i) {
    many_commands.insert(many_commands.end(),
                         {BulkOf("c" + std::to_string(i)), Entry({IntOf(1), IntOf(3)})});
  }
  struct Case {
    const char* what;
    Reply reply;
    std::string error;  // empty: read
  };
  // The number in an error counts pairs and not array elements: in the row with calls below 0 the
  // bad histogram is the fourth element and is reported as entry 1. Fields are found by name, so
  // their order is free and an unknown one is skipped. Numbers must be integers here; the text "3"
  // is refused, unlike in the reader of LATENCY LATEST.
  const Case cases[] = {
      {"empty", ArrOf({}), ""},
      {"fields in another order, one more",
       ArrOf({BulkOf("get"), ArrOf({BulkOf("histogram_usec"), ArrOf({IntOf(8), IntOf(2)}),
                                    BulkOf("calls"), IntOf(2), BulkOf("new_field"), BulkOf("x")})}),
       ""},
      {"an error", Reply::Error("ERR no"), "LATENCY HISTOGRAM: reply is error, not pairs"},
      {"a name without a histogram", ArrOf({BulkOf("get")}),
       "LATENCY HISTOGRAM: reply is array, not"},
      {"a name not text", ArrOf({IntOf(1), Entry({})}), "entry 0: no command name"},
      {"an empty name", ArrOf({BulkOf(""), Entry({})}), "entry 0: no command name"},
      {"the histogram not an array", ArrOf({BulkOf("get"), BulkOf("x")}),
       "entry 0: histogram not pairs"},
      {"fields odd", ArrOf({BulkOf("get"), ArrOf({BulkOf("calls")})}),
       "entry 0: histogram not pairs"},
      {"no calls", ArrOf({BulkOf("get"), ArrOf({BulkOf("histogram_usec"), ArrOf({})})}),
       "entry 0: no calls or no histogram_usec"},
      {"calls below 0", ArrOf({BulkOf("a"), Entry({}), BulkOf("get"), Entry({}, -1)}),
       "entry 1: calls not a number of 0 or more"},
      {"calls as text",
       ArrOf({BulkOf("get"),
              ArrOf({BulkOf("calls"), BulkOf("3"), BulkOf("histogram_usec"), ArrOf({})})}),
       "entry 0: calls not a number"},
      {"buckets odd", ArrOf({BulkOf("get"), Entry({IntOf(1)})}),
       "entry 0: histogram_usec not pairs"},
      {"a bucket as text", ArrOf({BulkOf("get"), Entry({IntOf(1), BulkOf("3")})}),
       "entry 0: histogram_usec not pairs"},
      {"a bound below 0", ArrOf({BulkOf("get"), Entry({IntOf(-1), IntOf(3)})}),
       "entry 0: bucket below 0"},
      {"bounds not rising", ArrOf({BulkOf("get"), Entry({IntOf(8), IntOf(1), IntOf(8), IntOf(3)})}),
       "entry 0: buckets out of order"},
      {"counts falling", ArrOf({BulkOf("get"), Entry({IntOf(8), IntOf(3), IntOf(16), IntOf(2)})}),
       "entry 0: buckets out of order"},
      {"too many buckets", ArrOf({BulkOf("get"), Entry(many_buckets)}),
       "entry 0: too many buckets"},
      {"too many commands", ArrOf(many_commands), "LATENCY HISTOGRAM: more than 512 commands"},
  };
  for (const Case& c : cases) {
    Result<std::vector<CommandHistogram>> got = ReadLatencyHistogram(c.reply);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.what << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.what;
      // The text may stand anywhere in the message, so most rows can leave out the common start.
      EXPECT_NE(got.error().message().find(c.error), std::string::npos)
          << c.what << ": " << got.error().message();
    }
  }
}

// A reply beyond the read's limits fails in the reader, before the parser sees it:
// the busy capture's commands repeated 400 times over.
TEST(LatencyHistogram, ReplyOverTheLimitsIsAFailedRead) {
  const std::string busy = HistogramCapture("latency_histogram_busy.resp");
  // The capture starts with a header such as "*204\r\n". There the line end is at 4, the body
  // starts at 6, and the 6 - 3 = 3 characters after the star are the element count.
  const std::size_t body = busy.find("\r\n") + 2;
  const std::size_t pairs = std::stoul(busy.substr(1, body - 3));
  // The header's factor and the number of copies must stay equal. Then the grown reply is well
  // formed and its size is the only reason to refuse it.
  std::string grown = "*" + std::to_string(pairs * 40) + "\r\n";
  for (int i = 0; i < 40; ++i) grown += busy.substr(body);
  Result<Reply> r = ReadWithLimits(grown);
  ASSERT_FALSE(r);
  // The word shows that the limit on elements stopped the read, and not a broken or incomplete
  // reply.
  EXPECT_NE(r.error().message().find("elements"), std::string::npos) << r.error().message();
}

// ---- Window math ----

CommandHistogram H(std::string command, std::int64_t calls, std::vector<HistogramBucket> buckets) {
  // The buckets are cumulative, as in a server reply, and in the tables below the last count
  // equals the calls.
  return {.command = std::move(command), .calls = calls, .buckets = std::move(buckets)};
}

TEST(LatencyWindow, PercentilesInsideTheBucket) {
  struct Case {
    const char* what;
    std::vector<HistogramBucket> buckets;  // cumulative
    double q, want;
  };
  // The rank is q times the calls, and the value lies in proportion between the bucket's bounds.
  // The lower bound is the previous bound or half the upper one, whichever is larger. For {50,
  // 10}, {66, 20} at 0.75 the rank is 15 and the lower bound is 50 rather than 33, so the result
  // is 50 + 16 * 5 / 10 = 58. A rank exactly on an edge belongs to the lower bucket.
  const Case cases[] = {
      {"no calls", {}, 0.5, 0},
      {"one call: the middle of its bucket", {{8, 1}}, 0.5, 6},
      {"the lowest bucket too spans half its bound", {{1, 4}}, 0.5, 0.75},
      {"all in one bucket, p99", {{16, 100}}, 0.99, 8 + 8 * 0.99},
      {"rank on a bucket's edge", {{8, 50}, {16, 100}}, 0.5, 8},
      {"rank in the second bucket", {{8, 50}, {16, 100}}, 0.75, 12},
      {"an empty bucket between: the lower bound is half the upper",
       {{8, 98}, {66, 100}},
       0.99,
       33 + 33 * 0.5},
      {"bounds closer than a doubling: the previous bound", {{50, 10}, {66, 20}}, 0.75, 58},
      {"p99.9 of 1000 calls, one slow", {{4, 999}, {2113, 1000}}, 0.999, 4},
      {"p100: the last bound", {{4, 999}, {2113, 1000}}, 1, 2113},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(WindowPercentile(c.buckets, c.q), c.want) << c.what;
  }
}

TEST(LatencyWindow, BucketsOfTheWindow) {
  struct Case {
    const char* what;
    std::vector<HistogramBucket> before, now, want;
    bool ok = true;
  };
  // The difference is taken per bucket and then summed up again, and buckets without new calls are
  // left out. For {8, 5} followed by {4, 3}, {8, 8}, {33, 9} the new calls are 3, 0 and 1, which
  // gives {4, 3}, {33, 4}. The same view finds a reset that the cumulative counts hide: from {8,
  // 5}, {16, 7} to {8, 9}, {16, 10} the total rises, but the second bucket alone went from 2 calls
  // to 1.
  const Case cases[] = {
      {"the same: an empty window", {{8, 5}, {16, 7}}, {{8, 5}, {16, 7}}, {}},
      {"calls in one bucket", {{8, 5}, {16, 7}}, {{8, 5}, {16, 9}}, {{16, 2}}},
      {"a bucket new in this read", {{8, 5}}, {{4, 3}, {8, 8}, {33, 9}}, {{4, 3}, {33, 4}}},
      {"a bucket the reads share, calls in the lower one only",
       {{8, 5}, {66, 6}},
       {{8, 7}, {66, 8}},
       {{8, 2}}},
      {"from nothing", {}, {{8, 2}, {16, 3}}, {{8, 2}, {16, 3}}},
      {"a bucket with fewer calls", {{8, 5}, {16, 7}}, {{8, 9}, {16, 10}}, {}, false},
      {"a bucket gone", {{8, 5}, {16, 7}}, {{8, 9}}, {}, false},
  };
  for (const Case& c : cases) {
    std::vector<HistogramBucket> got;
    EXPECT_EQ(WindowBuckets(c.before, c.now, got), c.ok) << c.what;
    // After a refusal the output is not compared, so a caller must not count on what it holds
    // then.
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.what;
    }
  }
}

struct WindowFigures {
  std::string command;
  std::int64_t calls;
  double p50, p99, p99_9;
  // The wanted percentiles are written as formulas that may round differently from the code under
  // test, so they are compared with a small tolerance. Command and calls must match exactly.
  friend bool operator==(const WindowFigures& a, const WindowFigures& b) {
    const auto near = [](double x, double y) { return std::abs(x - y) < 1e-9; };
    return a.command == b.command && a.calls == b.calls && near(a.p50, b.p50) &&
           near(a.p99, b.p99) && near(a.p99_9, b.p99_9);
  }
  // GoogleTest uses this to print the figures when a comparison fails; otherwise it would show raw
  // bytes.
  friend std::ostream& operator<<(std::ostream& o, const WindowFigures& w) {
    return o << w.command << " " << w.calls << " " << w.p50 << " " << w.p99 << " " << w.p99_9;
  }
};

std::vector<WindowFigures> Figures(const std::vector<LatencyWindow>& windows) {
  std::vector<WindowFigures> out;
  for (const LatencyWindow& w : windows) {
    out.push_back({w.command, w.calls, w.p50_us, w.p99_us, w.p99_9_us});
  }
  return out;
}

// Reads in turn: each gives its windows (the first only the baseline).
TEST(LatencyWindow, ReadAfterRead) {
  struct Case {
    const char* what;
    std::vector<std::vector<CommandHistogram>> reads;
    std::vector<WindowFigures> last;  // the windows of the last read
    // This pins down what the state keeps between reads: a command missing from the latest read
    // must be dropped, or the state would grow with every name ever seen.
    std::size_t held = 0;             // commands held after it
  };
  // In the slow burst the window is {16, 90}, {4227, 100}. The p50 has rank 50 of the 90 fast
  // calls, so 8 + 8 * 50 / 90; the p99 has rank 99, the ninth of the ten slow calls, so 2113.5 +
  // 2113.5 * 0.9. A command missing from the previous read counts from zero, but in the very first
  // read every command is only baseline.
  const Case cases[] = {
      {"the first read is the baseline", {{H("get", 100, {{8, 100}})}}, {}, 1},
      {"steady load: 100 calls a window in the 8 µs bucket",
       {{H("get", 100, {{8, 100}})}, {H("get", 200, {{8, 200}})}, {H("get", 300, {{8, 300}})}},
       {{"get", 100, 6, 4 + 4 * 0.99, 4 + 4 * 0.999}},
       1},
      {"no calls: nothing",
       {{H("get", 100, {{8, 100}}), H("set", 5, {{16, 5}})},
        {H("get", 100, {{8, 100}}), H("set", 6, {{16, 6}})}},
       {{"set", 1, 12, 8 + 8 * 0.99, 8 + 8 * 0.999}},
       2},
      {"CONFIG RESETSTAT: fewer calls, a new baseline and nothing",
       {{H("get", 100, {{8, 100}})}, {H("get", 3, {{8, 3}})}},
       {},
       1},
      {"... and the window after it counts from the new baseline",
       {{H("get", 100, {{8, 100}})}, {H("get", 3, {{8, 3}})}, {H("get", 5, {{8, 3}, {16, 5}})}},
       {{"get", 2, 12, 8 + 8 * 0.99, 8 + 8 * 0.999}},
       1},
      {"a restart with more calls than before, fewer in one bucket: a new baseline",
       {{H("get", 100, {{8, 90}, {16, 100}})}, {H("get", 150, {{8, 150}})}},
       {},
       1},
      {"a command new in the read counts from zero",
       {{H("get", 100, {{8, 100}})}, {H("get", 100, {{8, 100}}), H("config|get", 2, {{66, 2}})}},
       {{"config|get", 2, 33 + 33 * 0.5, 33 + 33 * 0.99, 33 + 33 * 0.999}},
       2},
      {"a command that vanished is forgotten; back, it counts from zero",
       {{H("get", 100, {{8, 100}}), H("set", 9, {{8, 9}})},
        {H("set", 10, {{8, 10}})},
        {H("get", 1, {{8, 1}}), H("set", 10, {{8, 10}})}},
       {{"get", 1, 6, 4 + 4 * 0.99, 4 + 4 * 0.999}},
       2},
      {"a vanished command leaves the baseline", {{H("get", 1, {{8, 1}})}, {}}, {}, 0},
      {"of two entries with one name, the first counts",
       {{H("get", 1, {{8, 1}})}, {H("get", 2, {{8, 2}}), H("get", 900, {{8, 900}})}},
       {{"get", 1, 6, 4 + 4 * 0.99, 4 + 4 * 0.999}},
       1},
      {"a slow burst: ten calls of some 3 ms in a hundred",
       {{H("eval", 1000, {{16, 1000}})}, {H("eval", 1100, {{16, 1090}, {4227, 1100}})}},
       {{"eval", 100, 8 + 8 * 0.5 / 0.9, 2113.5 + 2113.5 * 0.9, 2113.5 + 2113.5 * 0.99}},
       1},
      {"... and fast calls only in the next window",
       {{H("eval", 1000, {{16, 1000}})},
        {H("eval", 1100, {{16, 1090}, {4227, 1100}})},
        {H("eval", 1200, {{16, 1190}, {4227, 1200}})}},
       {{"eval", 100, 12, 8 + 8 * 0.99, 8 + 8 * 0.999}},
       1},
  };
  for (const Case& c : cases) {
    // Each case starts with fresh state, since what one read leaves behind decides the windows of
    // the next.
    LatencyWindows windows;
    std::vector<LatencyWindow> last;
    // Only the windows of the final read survive the loop; the earlier reads matter through the
    // baseline they leave.
    for (const std::vector<CommandHistogram>& read : c.reads) last = windows.Next(read);
    EXPECT_EQ(Figures(last), c.last) << c.what;
    EXPECT_EQ(windows.size(), c.held) << c.what;
  }
}

// After Reset the next read is a baseline again.
TEST(LatencyWindow, ResetStartsABaseline) {
  LatencyWindows windows;
  (void)windows.Next({H("get", 1, {{8, 1}})});
  windows.Reset();
  EXPECT_EQ(windows.size(), 0u);
  // Emptying the held commands would not be enough: get would then look like a new command and
  // report 5 calls from zero. Reset must also bring back the state in which no read has been seen.
  EXPECT_TRUE(windows.Next({H("get", 5, {{8, 5}})}).empty());
  EXPECT_EQ(windows.Next({H("get", 6, {{8, 6}})}).size(), 1u);
}

}  // namespace
}  // namespace qm::collect
