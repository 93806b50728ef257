// The window spike rule: a command's p99 far above its own recent level pages
// once, with enough history, enough calls and above the floor; throttled per
// command for the resend period (time driven by the test).
#include "collect/latency_window_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/json_rules.h"

namespace qm::collect {
namespace {

using namespace std::chrono_literals;
using SpikeClock = WindowSpikeWatch::Clock;

// The defaults make a window that counts: 500 calls is enough for the rule, while the cases pass
// 99 for too few. The p99.9 follows the p99, so a p99 of 9000 carries 13500 into the meta checked
// below.
LatencyWindow Win(std::string command, double p99, std::int64_t calls = 500) {
  return {.command = std::move(command),
          .calls = calls,
          .p50_us = 5,
          .p99_us = p99,
          .p99_9_us = p99 * 1.5};
}

// Plays `reads` one per 10 s into a fresh watch; the reads that gave an event.
struct Played {
  // Indexes into `reads`, counted from 0; the event at the same position in `events` came from
  // that read.
  std::vector<std::size_t> paged;
  std::vector<api::Event> events;
};
// With the default resend of one hour, 360 reads must pass before a command may page again.
Played Play(const std::vector<std::vector<LatencyWindow>>& reads,
            std::chrono::nanoseconds resend = 1h) {
  WindowSpikeWatch watch(resend);
  Played out;
  SpikeClock::time_point now{};
  for (std::size_t i = 0; i < reads.size(); ++i) {
    // The clock moves before each read, including reads without windows, so read i happens at (i +
    // 1) * 10 s.
    now += 10s;
    if (std::optional<api::Event> e = watch.Next(reads[i], now)) {
      out.paged.push_back(i);
      out.events.push_back(std::move(*e));
    }
  }
  return out;
}

// `n` reads of `windows`.
std::vector<std::vector<LatencyWindow>> Steady(std::size_t n, std::vector<LatencyWindow> windows) {
  return std::vector<std::vector<LatencyWindow>>(n, windows);
}

// Both arguments are taken by value, so calls can nest; the first read of `more` gets the index
// `reads.size()`, which is how the expected indexes below are found.
std::vector<std::vector<LatencyWindow>> Then(std::vector<std::vector<LatencyWindow>> reads,
                                             std::vector<std::vector<LatencyWindow>> more) {
  reads.insert(reads.end(), more.begin(), more.end());
  return reads;
}

TEST(WindowSpikeWatch, TheRule) {
  struct Case {
    const char* what;
    std::vector<std::vector<LatencyWindow>> reads;
    std::vector<std::size_t> paged;
  };
  // In the median case the history before read 6 is five windows of 10 and one of 8000. Its median
  // is 10, so 5000 pages; a mean would be about 1342, and four times that is above 5000. In the
  // resend case the first spike is read 5 at 60 s, the 400 quiet reads are 6 to 405, and the
  // second spike is read 406 at 4070 s, which is 4010 s later and past the hour.
  const Case cases[] = {
      {"five windows of history, then 4 ms over 10 µs",
       Then(Steady(5, {Win("eval", 10)}), {{Win("eval", 4000)}}),
       {5}},
      {"four windows are too little history",
       Then(Steady(4, {Win("eval", 10)}), {{Win("eval", 4000)}}),
       {}},
      {"windows of few calls are no history",
       Then(Steady(8, {Win("eval", 10, 99)}), {{Win("eval", 4000)}}),
       {}},
      {"a burst of few calls does not page",
       Then(Steady(5, {Win("eval", 10)}), {{Win("eval", 4000, 99)}}),
       {}},
      {"below the floor: 10 to 900 µs", Then(Steady(5, {Win("get", 10)}), {{Win("get", 900)}}), {}},
      {"not four times the level: 1 to 3.9 ms",
       Then(Steady(5, {Win("eval", 1000)}), {{Win("eval", 3900)}}),
       {}},
      {"the level is the median: one earlier slow window (too early to page) does not raise it",
       Then(Then(Steady(3, {Win("eval", 10)}), {{Win("eval", 8000)}}),
            Then(Steady(2, {Win("eval", 10)}), {{Win("eval", 5000)}})),
       {6}},
      {"a command's level is its own",
       Then(Steady(5, {Win("eval", 10), Win("keys", 3000)}),
            {{Win("eval", 10), Win("keys", 9000)}}),
       {}},
      {"a sustained rise pages once (throttled), the level then follows",
       Then(Steady(5, {Win("eval", 10)}), Steady(10, {Win("eval", 4000)})),
       {5}},
      {"after the resend period, again",
       Then(Then(Steady(5, {Win("eval", 10)}), {{Win("eval", 4000)}}),
            Then(Steady(400, {Win("eval", 10)}), {{Win("eval", 4000)}})),
       {5, 406}},
      {"history forgotten after 30 reads without a counted window",
       Then(Then(Steady(5, {Win("eval", 10)}), Steady(31, {})), {{Win("eval", 4000)}}),
       {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Play(c.reads).paged, c.paged) << c.what;
  }
}

TEST(WindowSpikeWatch, OneEventNamesTheWorstAndTheOthers) {
  // In read 5 two commands spike. "get" stays at its level, and "new" has the same p99 as
  // config|get but no history to be measured against, so neither is counted.
  const Played p =
      Play(Then(Steady(5, {Win("eval", 10), Win("config|get", 20), Win("get", 4)}),
                {{Win("eval", 2000), Win("config|get", 9000), Win("get", 4), Win("new", 9000)}}));
  // Stops the test here on a mismatch, because the next line indexes the first event.
  ASSERT_EQ(p.paged, (std::vector<std::size_t>{5}));
  const api::Event& e = p.events[0];
  EXPECT_EQ(e.Type, "Redis Latency Spike");
  EXPECT_EQ(e.Level, "warn");
  // config|get is 450 times its level, eval 200 times.
  EXPECT_EQ(e.Metric, "redis.status.latency_config_get.p99_us");
  // Microseconds are printed as milliseconds, 9000 as 9.0 and 20 as 0.020. The "1 more command" is
  // eval.
  EXPECT_EQ(e.Message,
            "latency spike in config|get: p99 9.0 ms over 500 calls, recent p99 0.020 ms, and 1 "
            "more command");
  // Both sides are parsed, so spacing does not matter. "count" includes the worst command, while
  // "others" leaves it out.
  EXPECT_EQ(api::Json::parse(e.Meta),
            api::Json::parse(R"({"command":"config|get","calls":500,"p50_us":5.0,"p99_us":9000.0,
              "p99_9_us":13500.0,"recent_p99_us":20.0,"count":2,"others":[
              {"command":"eval","calls":500,"p50_us":5.0,"p99_us":2000.0,"p99_9_us":3000.0,
               "recent_p99_us":10.0}]})"));
}

// A server's text goes into the meta replaced where it is not UTF-8, and into the
// message escaped.
TEST(WindowSpikeWatch, OutsideTextStaysSafe) {
  // The byte 0xff never occurs in UTF-8, and the line feed is valid UTF-8 but would break a
  // one-line message, so the two take different paths.
  const std::string odd = "ev\xff\nal";
  const Played p = Play(Then(Steady(5, {Win(odd, 10)}), {{Win(odd, 4000)}}));
  ASSERT_EQ(p.events.size(), 1u);
  EXPECT_EQ(p.events[0].Message.find('\n'), std::string::npos) << p.events[0].Message;
  // The two odd bytes stand side by side and become a single underscore in the metric name.
  EXPECT_EQ(p.events[0].Metric, "redis.status.latency_ev_al.p99_us");
  EXPECT_TRUE(api::Json::accept(p.events[0].Meta)) << p.events[0].Meta;
}

}  // namespace
}  // namespace qm::collect
