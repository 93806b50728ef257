/*
 * Tests how metric samples become text lines or binary batches and how these travel over UDP, down
 * to exact datagram boundaries and log lines. SenderRun passes samples through a queue to an
 * AggregatorSender on its own thread, and a UdpSink on loopback collects the output; other tests
 * drive the sender, the pause or a client directly. A settable clock fixes the age of samples, so
 * the stale-sample rules run without waiting. Receiving a datagram or finishing the run is what
 * places a test's checks after the sender's work.
 */
#include "telemetry/aggregator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "support/udp_sink.h"
#include "telemetry/aggr_wire.h"

namespace qm::telemetry {
namespace {

using std::chrono::seconds;
using telemetry::Sample;
using telemetry::Specimen;
using Clock = std::chrono::system_clock;

constexpr std::uint32_t kNow = 1765763020;

class CaptureLogger final : public log::Logger {
 public:
  void Print(std::string_view m) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(m);
  }
  [[noreturn]] void Fatal(std::string_view m) override {
    Print(m);
    // Ends the process without running static destructors or atexit handlers, while other threads
    // may still be running.
    std::_Exit(1);
  }
  // Returns a copy made under the lock, because the sender's thread may still be printing.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A settable wall clock for the senders.
struct FakeClock {
  // Atomic because a test moves the time while the sender's thread reads it.
  std::atomic<std::int64_t> secs{kNow};
  // The returned function holds a pointer to this clock, so the clock must outlive the sender;
  // tests declare it before the SenderRun.
  NowFunc func() {
    return [this] { return Clock::time_point(seconds(secs.load())); };
  }
};

// Runs one sender on its own thread, text protocol for batch 0, else binary;
// Finish closes the queue and waits for the sender to drain it and return.
class SenderRun {
 public:
  // Any batch other than 0 selects binary, negative values included, and is passed on unchanged. A
  // StaleSampleTime of 10 still lets a sample aged 10 seconds through and drops one aged 11.
  SenderRun(const std::string& uri, int batch, NowFunc now, CaptureLogger* l)
      : client_(Client(uri)),
        sender_(*client_, samples_, pause, *l,
                {.BinaryProto = batch != 0, .BatchSize = batch, .StaleSampleTime = 10},
                std::move(now)),
        thread_([this](std::stop_token stop) { sender_.Run(stop); }) {}
  ~SenderRun() { Finish(); }
  // A failed ASSERT_TRUE returns from Send only; the calling test carries on.
  void Send(Sample s) { ASSERT_TRUE(samples_.Send(std::move(s))); }
  // Close has to precede join: joining requests no stop, so the sender would go on waiting on an
  // open queue. done_ lets the destructor call this again after a test has done so.
  void Finish() {
    if (done_) return;
    done_ = true;
    samples_.Close();
    thread_.join();
  }
  AggregatorClient& client() { return *client_; }
  const AggregatorSender& sender() const { return sender_; }

  StaleSamplePause pause;

 private:
  // A failed creation is recorded as a test failure, and a DummyClient takes its place so that
  // sender_ still has an object to refer to.
  static std::unique_ptr<AggregatorClient> Client(const std::string& uri) {
    auto c = NewAggregatorClient("udp", uri);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : std::unique_ptr<AggregatorClient>(new DummyClient());
  }

  Chan<Sample> samples_{20};
  std::unique_ptr<AggregatorClient> client_;
  AggregatorSender sender_;
  bool done_ = false;
  // Declared last: members are initialised in declaration order, so the thread starts only once
  // the queue, client and sender it uses exist.
  std::jthread thread_;
};

// Numbering from 1000 keeps names equally wide, so alphabetical and numeric order agree. Each
// value is the point's index: n = 3 gives m1000 = 0, m1001 = 1 and m1002 = 2.
Sample MakeSample(std::uint64_t host, std::uint32_t t, int n, std::string prefix = "m") {
  Sample s{.Host = host, .Timestamp = t};
  for (int i = 0; i < n; ++i) {
    s.Add({prefix + std::to_string(1000 + i), static_cast<double>(i), telemetry::kGauge});
  }
  return s;
}

// Host 0 leaves out the host column. Type 't' divides by 1000 and adds "us", so 1500 becomes
// 1.5us. Large values appear without an exponent, using the shortest digits that identify the
// double: 1e23 is not exactly representable, and printing its exact value would give a run of
// nines.
TEST(TextLine, Formats) {
  struct Case {
    std::uint64_t host;
    Specimen sp;
    std::string line;
  } cases[] = {
      {42, {"redis.status.connected_clients", 7, 'g'}, "42 redis.status.connected_clients 7 g"},
      {0, {"redis.status.connected_clients", 7, 'g'}, "redis.status.connected_clients 7 g"},
      {12345, {"x", 0.1, 'd'}, "12345 x 0.1 d"},
      {0, {"x", 100, 'c'}, "x 100 c"},
      {0, {"x", 1e21, 'g'}, "x 1000000000000000000000 g"},
      {0, {"x", 1e23, 'g'}, "x 100000000000000000000000 g"},
      {0, {"x", 0.25, 'g'}, "x 0.25 g"},
      {0, {"x", -3, 'g'}, "x -3 g"},
      {0, {"x", 123456789.125, 'g'}, "x 123456789.125 g"},
      {0, {"x", std::nan(""), 'g'}, "x NaN g"},
      {0, {"x", HUGE_VAL, 'g'}, "x +Inf g"},
      {0, {"x", -HUGE_VAL, 'd'}, "x -Inf d"},
      {0, {"x", 1500, 't'}, "x 1.5us t"},
      {0, {"x", 2e9, 't'}, "x 2000000us t"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendTextLine(&out, c.host, c.sp);
    EXPECT_EQ(out, c.line);
  }
  std::string out;
  // An unknown type letter raises std::logic_error, with the letter joined straight to the text,
  // hence "typex".
  try {
    AppendTextLine(&out, 0, {"x", 1, 'x'});
    FAIL() << "no fault";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "unimplemented typex");
  }
}

TEST(TextSender, OneSampleOneDatagram) {
  testing::UdpSink sink;
  CaptureLogger l;
  FakeClock clock;
  SenderRun run(sink.address(), 0, clock.func(), &l);
  Sample s{.Host = 12345, .Timestamp = kNow};
  s.Add({"a", 1, 'g'});
  s.Add({"b", 0.1, 'd'});
  s.Add({"c", 1500, 't'});
  run.Send(s);
  EXPECT_EQ(sink.Receive(), "12345 a 1 g\n12345 b 0.1 d\n12345 c 1.5us t\n");
  run.Finish();
  // The sender has returned by now, so a short wait is enough to show that no second datagram
  // follows.
  EXPECT_FALSE(sink.Receive(std::chrono::milliseconds(50)));
  EXPECT_TRUE(l.lines().empty());
}

// The last line of defence against a name that would forge or shift a line: it
// is not sent, and only the first of them is logged.
TEST(TextSender, RefusesNamesOutsideTheAlphabet) {
  testing::UdpSink sink;
  CaptureLogger l;
  FakeClock clock;
  SenderRun run(sink.address(), 0, clock.func(), &l);
  Sample s{.Host = 7, .Timestamp = kNow};
  for (const char* name : {"ok.name_1-b?", "a\nforged.metric 42 g", "a b", "Upper", ""}) {
    s.Add({name, 1, 'g'});
  }
  run.Send(s);
  run.Send(s);
  EXPECT_EQ(sink.Receive(), "7 ok.name_1-b? 1 g\n");
  EXPECT_EQ(sink.Receive(), "7 ok.name_1-b? 1 g\n");
  run.Finish();
  // Four of the five names are refused in each of the two samples, 4 * 2 = 8, yet the log below
  // holds a single line.
  EXPECT_EQ(run.sender().RefusedNames(), 8u);
  EXPECT_EQ(l.lines(), (std::vector<std::string>{"metric name refused, not sent: "}));
}

TEST(TextSender, SplitsOnReaching512BytesWithoutSplittingLines) {
  testing::UdpSink sink;
  CaptureLogger l;
  FakeClock clock;
  SenderRun run(sink.address(), 0, clock.func(), &l);
  const Sample s = MakeSample(0, kNow, 60, "redis.status.some_rather_long_metric_name_");
  run.Send(s);
  run.Send(MakeSample(0, kNow, 1, "end"));  // marks the end of the first sample
  std::vector<std::string> datagrams;
  for (;;) {
    auto d = sink.Receive();
    ASSERT_TRUE(d);
    // The marker arrives in a datagram of its own, since a sample's end also ends its datagram.
    if (d->starts_with("end")) break;
    datagrams.push_back(*d);
  }
  ASSERT_GT(datagrams.size(), 2u);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    const std::string& d = datagrams[i];
    const bool last = i + 1 == datagrams.size();
    // Line feeds separate lines inside a datagram; only the sample's final datagram also ends with
    // one.
    EXPECT_EQ(d.back() == '\n', last) << i;
    // Starting at size - 2 skips a closing line feed, so this finds the feed in front of the last
    // line. The first lines are 50 bytes long, 46 for the name and 4 for " 0 g": ten with their
    // feeds make 510 bytes, still short of 512, and the eleventh, 51 bytes long, brings the
    // datagram to 561.
    const std::size_t last_line = d.rfind('\n', d.size() - 2);
    const std::size_t before = last_line == std::string::npos ? 0 : last_line + 1;
    if (!last) {
      EXPECT_GE(d.size(), 512u);
      // The line feed before the last line may itself be byte 512.
      EXPECT_LE(before, 512u) << "sent later than on reaching 512 bytes";
    }
    auto obs = ParseDatagram(d, kNow);
    ASSERT_TRUE(obs) << obs.error().message() << " in " << d;
    for (auto& o : *obs) lines.push_back(o.Name);
  }
  std::vector<std::string> want;
  for (const Specimen& sp : s.Points) want.push_back(sp.Name);
  // Equal lists show that no line was lost, repeated, reordered or cut in two.
  EXPECT_EQ(lines, want);
}

TEST(TextSender, DropsStaleSamplesUnlessPaused) {
  testing::UdpSink sink;
  CaptureLogger l;
  FakeClock clock;
  SenderRun run(sink.address(), 0, clock.func(), &l);

  run.Send(MakeSample(0, kNow - 11, 2, "old"));
  run.Send(MakeSample(0, kNow - 10, 1, "edge"));
  EXPECT_EQ(sink.Receive(), "edge1000 0 g\n");
  // One thread handles the samples in order, so the arrival of "edge" proves that "old" has
  // already been judged and logged.
  ASSERT_EQ(l.lines().size(), 1u);
  EXPECT_EQ(l.lines()[0], "sample is too old (11>10) numObs=2 obs[0]=old1000");

  run.Send(Sample{.Host = 0, .Timestamp = 1});  // empty: no datagram, no line
  // The pause covers kNow to kNow + 60. The first "late" sample is 30 seconds old at its end and
  // is still sent; one second later a sample of the same age is dropped.
  run.pause.PauseAt(Clock::time_point(seconds(kNow)));
  clock.secs = kNow + 60;
  run.Send(MakeSample(0, kNow + 30, 1, "late"));
  EXPECT_EQ(sink.Receive(), "late1000 0 g\n");
  clock.secs = kNow + 61;
  run.Send(MakeSample(0, kNow + 31, 1, "late"));
  run.Send(MakeSample(0, kNow + 61, 1, "fresh"));
  EXPECT_EQ(sink.Receive(), "fresh1000 0 g\n");
  // Finding the pause over also resets it to the zero time point, which means no pause.
  EXPECT_EQ(run.pause.Since(), Clock::time_point{});
  EXPECT_EQ(l.lines().size(), 2u);
  EXPECT_EQ(l.lines().back(), "sample is too old (30>10) numObs=1 obs[0]=late1000");
}

// Samples already queued when the sender wakes go out in one send (one wake-up of
// the sink), each still ending its own datagram; stale and empty ones are left out.
TEST(TextSender, QueuedSamplesGoOutInOneSend) {
  struct CountingClient final : AggregatorClient {
    Status Close() override { return Ok(); }
    // Recorded as a send of its own, so a sender that did not combine its messages would show up
    // as several entries.
    Status SendMessage(std::string_view m) override {
      sends.push_back({std::string(m)});
      return Ok();
    }
    Status SendMessages(std::span<const std::string_view> ms) override {
      // The views own no text, so their contents are copied before the call returns.
      sends.emplace_back(ms.begin(), ms.end());
      return Ok();
    }
    std::vector<std::vector<std::string>> sends;
  } client;
  CaptureLogger l;
  FakeClock clock;
  StaleSamplePause pause;
  Chan<Sample> samples(20);
  AggregatorSender sender(client, samples, pause, l, {.StaleSampleTime = 10}, clock.func());
  // All four samples are queued before Run starts, which makes the grouping deterministic. The
  // queue holds 20, so none of these TrySend calls finds it full.
  ASSERT_EQ(samples.TrySend(MakeSample(7, kNow, 1, "a")), SendStatus::kOk);
  ASSERT_EQ(samples.TrySend(MakeSample(7, kNow - 11, 1, "old")), SendStatus::kOk);
  ASSERT_EQ(samples.TrySend(Sample{.Host = 7, .Timestamp = kNow}), SendStatus::kOk);
  ASSERT_EQ(samples.TrySend(MakeSample(7, kNow, 1, "b")), SendStatus::kOk);
  samples.Close();
  // Runs on the test's own thread and returns because the queue is closed and drained, so the
  // client's records need no lock.
  sender.Run(std::stop_token());
  ASSERT_EQ(client.sends.size(), 1u);
  EXPECT_EQ(client.sends[0], (std::vector<std::string>{"7 a1000 0 g\n", "7 b1000 0 g\n"}));
  EXPECT_EQ(l.lines(),
            (std::vector<std::string>{"sample is too old (11>10) numObs=1 obs[0]=old1000"}));
}

TEST(StaleSamplePause, CoversTheNextSixtySeconds) {
  StaleSamplePause pause;
  EXPECT_FALSE(pause.Paused(Clock::now()));
  pause.Pause();
  const Clock::time_point at = pause.Since();
  EXPECT_NE(at, Clock::time_point{});
  EXPECT_TRUE(pause.Paused(at + seconds(60)));
  EXPECT_NE(pause.Since(), Clock::time_point{});
  // Asking about a time past the limit is what clears the pause: the sixtieth second is still
  // covered, the sixty-first is not.
  EXPECT_FALSE(pause.Paused(at + seconds(61)));
  EXPECT_EQ(pause.Since(), Clock::time_point{});
}

TEST(BinarySender, BatchesAreDecodableAlone) {
  testing::UdpSink sink;
  CaptureLogger l;
  FakeClock clock;
  SenderRun run(sink.address(), 50, clock.func(), &l);
  const Sample s = MakeSample(42, kNow, 120, "redis.status.m");
  run.Send(s);
  std::set<std::string> names;
  // 120 points in batches of 50 make 50, 50 and a remainder of 20.
  for (std::size_t want : {50u, 50u, 20u}) {
    auto d = sink.Receive();
    ASSERT_TRUE(d);
    // Zero is passed as the time here, so the kNow expected below has to come from the datagram
    // itself.
    auto obs = ParseDatagram(*d, 0);
    ASSERT_TRUE(obs) << obs.error().message();
    ASSERT_EQ(obs->size(), want);
    for (const auto& o : *obs) {
      EXPECT_EQ(o.Host, 42u);
      EXPECT_EQ(o.Timestamp, kNow);
      EXPECT_EQ(o.Type, telemetry::kGauge);
      EXPECT_EQ(o.Value, s.Get(o.Name).Value);
      EXPECT_EQ(o.Rate, 0);
      names.insert(o.Name);
    }
  }
  // The batch sizes add up to 120, so 120 distinct names mean that each point arrived exactly
  // once.
  EXPECT_EQ(names.size(), 120u);
  EXPECT_FALSE(sink.Receive(std::chrono::milliseconds(50)));
}

TEST(BinarySender, BatchSizeBelowOneIsOneAndStaleRuleApplies) {
  testing::UdpSink sink;
  CaptureLogger l;
  FakeClock clock;
  SenderRun run(sink.address(), -5, clock.func(), &l);
  // Set 100 seconds back, beyond the 60 a pause lasts, so it no longer protects the "old" sample.
  run.pause.PauseAt(Clock::time_point(seconds(kNow - 100)));
  run.Send(Sample{});  // empty, but the expired pause is cleared
  run.Send(MakeSample(0, kNow - 11, 1, "old"));
  run.Send(MakeSample(0, kNow, 3));
  for (int i = 0; i < 3; ++i) {
    auto d = sink.Receive();
    ASSERT_TRUE(d);
    auto obs = ParseDatagram(*d, 0);
    ASSERT_TRUE(obs);
    // A batch size of -5 acts as 1, so the three points come as three datagrams.
    ASSERT_EQ(obs->size(), 1u);
    EXPECT_EQ((*obs)[0].Name, "m" + std::to_string(1000 + i));
  }
  EXPECT_EQ(run.pause.Since(), Clock::time_point{});
  ASSERT_EQ(l.lines().size(), 1u);
  EXPECT_EQ(l.lines()[0], "sample is too old (11>10) numObs=1 obs[0]=old1000");
}

TEST(DummyClient, CollectsMessagesWithLineFeeds) {
  CaptureLogger l;
  {
    SenderRun run(std::string(kDummyAddress), 0, nullptr, &l);
    // No clock function is given to this run, so the sample carries the current time instead of
    // kNow and does not count as stale.
    Sample s{.Host = 0, .Timestamp = telemetry::Now()};
    s.Add({"a", 1, 'g'});
    run.Send(s);
    // Joins the sender's thread before the test reads the payload that thread wrote.
    run.Finish();
    EXPECT_EQ(dynamic_cast<DummyClient&>(run.client()).Payload(), "a 1 g\n");
  }
  auto made = NewAggregatorClient("udp", kDummyAddress);
  ASSERT_TRUE(made);
  auto& c = dynamic_cast<DummyClient&>(**made);
  EXPECT_EQ(c.Payload(), "");  // each client has its own
  ASSERT_TRUE(c.SendMessage("x"));
  ASSERT_TRUE(c.SendMessage("y\n"));
  ASSERT_TRUE(c.SendMessage(""));
  // A missing line feed is added after "x", the one in "y\n" is not doubled, and the empty message
  // adds nothing.
  EXPECT_EQ(c.Payload(), "x\ny\n");
  EXPECT_TRUE(c.Close());
}

TEST(NewUdpClient, SendsIgnoringErrorsAndClosesOnce) {
  testing::UdpSink sink;
  for (const char* net : {"udp", "udp4"}) {
    auto c = NewUdpClient(net, sink.address());
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_TRUE((*c)->SendMessage("hello"));
    EXPECT_EQ(sink.Receive(), "hello");
    EXPECT_TRUE((*c)->Close());
    // A second Close on the same client reports an error.
    EXPECT_FALSE((*c)->Close());
  }
  // Nobody listens on the port any more: still a success.
  int port;
  {
    // Binding and then dropping a sink yields a port number that was free a moment ago.
    testing::UdpSink gone;
    port = gone.port();
  }
  auto c = NewUdpClient("udp", "localhost:" + std::to_string(port));
  ASSERT_TRUE(c) << c.error().message();
  // Sent repeatedly because a connected UDP socket reports a refused datagram only on a later
  // call, so a single send could not show that the error is ignored.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE((*c)->SendMessage("lost"));
}

// Several messages in one call arrive as separate datagrams, in order; one that
// cannot be sent (too large for a datagram) is skipped, not the rest with it.
TEST(NewUdpClient, SendMessagesSendsEachAndSkipsTheOneThatFails) {
  testing::UdpSink sink;
  auto c = NewUdpClient("udp", sink.address());
  ASSERT_TRUE(c) << c.error().message();
  // An IPv4 datagram carries at most 65507 bytes of UDP payload, so this one cannot be sent.
  const std::string too_large(70'000, 'x');
  std::vector<std::string_view> ms = {"one", too_large, "two"};
  for (int i = 0; i < 40; ++i) ms.push_back("more");  // beyond one system call's batch
  EXPECT_TRUE((*c)->SendMessages(ms));
  EXPECT_EQ(sink.Receive(), "one");
  EXPECT_EQ(sink.Receive(), "two");
  for (int i = 0; i < 40; ++i) ASSERT_EQ(sink.Receive(), "more") << i;
}

TEST(NewAggregatorClient, Errors) {
  // The inner catch checks the text and rethrows, so that EXPECT_THROW can still check the type.
  // An unsupported network throws, whereas the bad addresses below come back as error values.
  EXPECT_THROW(
      {
        try {
          (void)NewAggregatorClient("tcp", "127.0.0.1:1");
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "unsupported network type: tcp");
          throw;
        }
      },
      std::invalid_argument);
  // An IPv6 address without brackets leaves the port ambiguous, hence "too many colons". The last
  // text ends with the system resolver's own message for an unknown service.
  struct Case {
    const char* addr;
    const char* error;
  } cases[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"127.0.0.1:no-such-service", "lookup 127.0.0.1: Servname not supported for ai_socktype"},
  };
  for (const Case& c : cases) {
    auto r = NewAggregatorClient("udp", c.addr);
    ASSERT_FALSE(r) << c.addr;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// A stop request ends the sender while the queue is open; the client stays open
// for its owner.
TEST(TextSender, AStopRequestEndsItAndLeavesTheClientOpen) {
  testing::UdpSink sink;
  auto client = NewUdpClient("udp", sink.address());
  ASSERT_TRUE(client) << client.error().message();
  Chan<Sample> samples(1);
  StaleSamplePause pause;
  CaptureLogger l;
  AggregatorSender sender(**client, samples, pause, l, {});
  std::jthread run([&](std::stop_token stop) { sender.Run(stop); });
  // The request may come before Run has begun; the stop token keeps it, so no synchronisation with
  // the thread's start is needed.
  run.request_stop();
  run.join();
  EXPECT_TRUE((*client)->SendMessage("after"));
  EXPECT_EQ(sink.Receive(), "after");
  EXPECT_TRUE((*client)->Close());
}

}  // namespace
}  // namespace qm::telemetry
