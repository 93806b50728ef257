// CLIENT LIST lines, their summary and the buffer event, on a reply captured from
// redis-server 7.0.15 (testdata/capture_client_list.py) and on lines made to break
// the parser: names with spaces and odd bytes, missing fields, a cut reply.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "api/json_rules.h"
#include "collect/client_buffer_events.h"
#include "collect/client_list_replies.h"
#include "collect/client_list_summary.h"
#include "collect/clients_collector.h"

namespace qm::collect {
namespace {

using namespace std::chrono_literals;

// Reads a file under tests/collect/testdata as raw bytes, found from the source directory, so the
// tests don't depend on the working directory. A file that can't be opened gives an empty string,
// which shows up later as wrong counts, such as 0 lines where 14 are expected.
std::string Testdata(const std::string& name) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/collect/testdata/" + name,
                   std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A Redis 7 line with `name` and `omem`, the other fields as a real one has them.
std::string Line(std::string_view name, std::int64_t omem = 0, std::string_view flags = "N",
                 std::int64_t idle = 0, std::int64_t id = 5) {
  return fmt::format(
      "id={} addr=10.0.0.{}:5000 laddr=127.0.0.1:6379 fd=8 name={} age=9 idle={} flags={} db=0 "
      "sub=0 psub=0 ssub=0 multi=-1 qbuf=26 qbuf-free=20448 argv-mem=10 multi-mem=0 rbs=1024 "
      "rbp=0 obl=0 oll=0 omem={} tot-mem=22298 events=r cmd=get user=default redir=-1 resp=2\n",
      id, id % 250, name, idle, flags, omem);
}

TEST(ClientListLine, FieldsAndNames) {
  // This older form has no laddr, ssub, argv-mem, tot-mem, user or resp, so the parser must do
  // without them; the absent ssub reads as 0 below.
  const std::string redis5 =
      "id=7 addr=127.0.0.1:5001 fd=9 name=old age=1 idle=2 flags=P db=0 sub=3 psub=1 multi=-1 "
      "qbuf=0 qbuf-free=0 obl=0 oll=0 omem=17 events=r cmd=subscribe";
  struct Case {
    std::string line;
    std::string_view name;
  } cases[] = {
      {Line("worker-1"), "worker-1"},
      {Line(""), ""},
      {Line("my app"), "my app"},
      // A name that looks like the fields after it: it runs to the last " age=".
      {Line("x age=1 idle=99999 flags=S qbuf=1"), "x age=1 idle=99999 flags=S qbuf=1"},
      {Line("caf\xc3\xa9 \x01\x1b[31m"), "caf\xc3\xa9 \x01\x1b[31m"},
      {Line("name=inner"), "name=inner"},
  };
  for (const Case& c : cases) {
    // ParseClientLine takes one line without its newline, so the last byte is cut here.
    std::optional<ClientLine> got =
        ParseClientLine(std::string_view(c.line).substr(0, c.line.size() - 1));
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->id, 5);
    EXPECT_EQ(got->addr, "10.0.0.5:5000");
    // Tells the real fields from those inside a name: for the name holding idle=99999 and flags=S,
    // a parser that took the first match would give these instead of 0 and N.
    EXPECT_EQ(got->idle_s, 0) << c.line;
    EXPECT_EQ(got->flags, "N") << c.line;
    EXPECT_EQ(got->qbuf, 26);
    EXPECT_EQ(got->cmd, "get");
  }
  std::optional<ClientLine> old = ParseClientLine(redis5);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->name, "old");
  EXPECT_EQ(old->sub, 3);
  EXPECT_EQ(old->psub, 1);
  EXPECT_EQ(old->ssub, 0);
  EXPECT_EQ(old->omem, 17);
  EXPECT_TRUE(old->Subscriber());
  // A unix socket path with a space keeps it.
  std::optional<ClientLine> unix_client = ParseClientLine(
      "id=9 addr=/run/my redis.sock:0 laddr=/run/my redis.sock:0 fd=9 name= age=1 idle=2 "
      "flags=U db=0 sub=0 psub=0 multi=-1 qbuf=0 qbuf-free=0 obl=0 oll=0 omem=0 events=r cmd=ping");
  ASSERT_TRUE(unix_client);
  EXPECT_EQ(unix_client->addr, "/run/my redis.sock:0");
}

TEST(ClientListLine, LinesWithoutWhatIsUsedAreRefused) {
  const std::string good = Line("w").substr(0, Line("w").size() - 1);
  // Erases from the field's name through the space after it. The field must be present, or erase
  // throws. Removing "addr=" leaves laddr= in the line, and removing "qbuf=" leaves qbuf-free=, so
  // neither may pass for the field that is gone.
  const auto without = [&](std::string_view field) {
    std::string s = good;
    const std::size_t at = s.find(field);
    s.erase(at, s.find(' ', at) - at + 1);
    return s;
  };
  // Replaces the first occurrence of `from`, which must be in the line, or replace throws.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Refused are a missing field, trailing letters, an empty or sign-only number, a negative size
  // and one too large for 64 bits. The multi=-1 in each line made by Line is no reason to refuse
  // it. In the last line age= comes before name=, so nothing marks where the name ends.
  for (const std::string& line :
       {without("id="), without("addr="), without("name="), without("age="), without("idle="),
        without("flags="), without("qbuf="), without("omem="), without("cmd="),
        with("omem=0", "omem=12x"), with("idle=0", "idle="), with("id=5", "id=-"),
        with("omem=0", "omem=-1"), with("qbuf=26", "qbuf=99999999999999999999"), std::string(),
        std::string("garbage"), std::string("name= age="),
        std::string("id=1 addr=a age=1 name=x idle=1")}) {
    EXPECT_FALSE(ParseClientLine(line)) << line;
  }
}

// A bad line costs only itself: the scanner counts it and goes on to the next. An empty line
// counts as skipped, an empty reply as nothing, and a last line without its newline is skipped
// even when its fields are whole.
TEST(ClientListScanner, SkipsAndCounts) {
  struct Case {
    std::string text;
    std::size_t lines, skipped;
  } cases[] = {
      {"", 0, 0},
      {Line("a") + Line("b"), 2, 0},
      {Line("a") + "garbage\n" + Line("b"), 2, 1},
      {Line("a") + "\n" + Line("b"), 2, 1},
      // Cut inside the last line: its omem might be cut too.
      {Line("a") + Line("b", 123456).substr(0, 200), 1, 1},
      {Line("a") + Line("b").substr(0, Line("b").size() - 1), 1, 1},
      {Testdata("client_list_redis7.txt"), 14, 0},
  };
  for (const Case& c : cases) {
    ClientListScanner scan(c.text);
    std::size_t n = 0;
    while (scan.Next()) ++n;
    // The skipped count is read only after Next has returned nothing, when the whole text has been
    // passed.
    EXPECT_EQ(n, c.lines) << c.text;
    EXPECT_EQ(scan.skipped(), c.skipped) << c.text;
  }
}

TEST(ClientListSummary, CapturedReply) {
  const std::string text = Testdata("client_list_redis7.txt");
  const ClientsSummary s = SummarizeClientList(text, {});
  EXPECT_EQ(s.listed, 14);
  EXPECT_EQ(s.skipped, 0u);
  EXPECT_EQ(s.blocked, 1);
  EXPECT_EQ(s.subscribers, 1);
  EXPECT_EQ(s.monitors, 1);
  EXPECT_EQ(s.replicas, 0);
  EXPECT_EQ(s.idle, 0);
  EXPECT_EQ(s.qbuf_max, 26);  // the reading client's own CLIENT LIST
  // Larger counts come first and equal counts go by name; _other closes the list even at 0. The
  // counts add up to the 14 clients listed.
  const std::vector<std::pair<std::string, std::int64_t>> want = {
      {"_unnamed", 2}, {"worker_0", 2}, {"worker_1", 2}, {"worker_2", 2}, {"worker_4", 2},
      {"qm_agent", 1}, {"worker_3", 1}, {"worker_5", 1}, {"worker_6", 1}, {"_other", 0}};
  EXPECT_EQ(s.by_name, want);

  telemetry::Sample sample;
  AddClientSpecimens(s, sample);
  EXPECT_EQ(sample.Get("redis.status.clients_by_name.worker_0").Value, 2);
  EXPECT_EQ(sample.Get("redis.status.clients_by_name._other").Value, 0);
  EXPECT_EQ(sample.Get("redis.status.clients_pubsub").Value, 1);
  EXPECT_EQ(sample.Get("redis.status.clients_listed").Type, telemetry::kGauge);
  // Client names are chosen by the clients but become part of metric names, so each resulting name
  // must still be a valid one.
  for (const telemetry::Specimen& sp : sample.Points) {
    EXPECT_TRUE(telemetry::IsMetricName(sp.Name)) << sp.Name;
  }
}

TEST(ClientListSummary, TopNamesOtherAndCollisions) {
  std::string text;
  std::int64_t id = 1;
  // name-<i> has i + 1 connections, for 25 names: the 20 largest are name-5 .. name-24.
  for (int i = 0; i < 25; ++i) {
    // Gives 1 + 2 + ... + 25 = 325 lines, each with its own id.
    for (int k = 0; k <= i; ++k) text += Line(fmt::format("name-{}", i), 0, "N", 0, id++);
  }
  // Two names of one component are summed (2 + 40 = 42: first place), a name with
  // nothing to keep counts under the rest, unnamed ones under their own name.
  for (std::string_view name : {"App.One", "App.One", "!!!", ""}) {
    text += Line(name, 0, "N", 0, id++);
  }
  for (int k = 0; k < 40; ++k) text += Line("app one", 0, "N", 0, id++);
  const ClientsSummary s = SummarizeClientList(text, {});
  // One entry more than the names shown, for _other.
  ASSERT_EQ(s.by_name.size(), kClientNamesShown + 1);
  EXPECT_EQ(s.by_name[0], (std::pair<std::string, std::int64_t>{"app_one", 42}));
  EXPECT_EQ(s.by_name[1], (std::pair<std::string, std::int64_t>{"name_24", 25}));
  // app_one takes one of the 20 places, so 19 are left for name_24 down to name_6, and name_5 with
  // its 6 connections falls to the rest.
  EXPECT_EQ(s.by_name[19], (std::pair<std::string, std::int64_t>{"name_6", 7}));
  // name-0 .. name-5 (1 + ... + 6 = 21), unnamed (1) and "!!!" (1).
  EXPECT_EQ(s.by_name.back(), (std::pair<std::string, std::int64_t>{"_other", 23}));
  std::int64_t sum = 0;
  for (const auto& [name, n] : s.by_name) sum += n;
  // No connection is lost or counted twice: 42 + (25 + ... + 7 = 304) + 23 = 369 = 325 + 4 + 40.
  EXPECT_EQ(sum, s.listed);
}

TEST(ClientListSummary, IdleBuffersAndWaitingClients) {
  const std::string text = Line("a", 0, "N", 301, 1) + Line("b", 0, "N", 300, 2) +
                           Line("c", 900, "b", 4000, 3) + Line("d", 0, "S", 4000, 4) +
                           Line("e", 0, "O", 4000, 5) + Line("f", 0, "P", 4000, 6) +
                           Line("g", 5000, "N", 0, 7) + Line("h", 7000, "N", 0, 8);
  const ClientsSummary s = SummarizeClientList(text, {.IdleAfter = 300s, .BufferLimit = 1000});
  EXPECT_EQ(s.idle, 1);  // a: b is not above 300 s, c..f wait by design
  EXPECT_EQ(s.blocked, 1);
  EXPECT_EQ(s.replicas, 1);
  EXPECT_EQ(s.monitors, 1);
  EXPECT_EQ(s.subscribers, 1);
  // 900 + 5000 + 7000: clients under the limit count in the total too.
  EXPECT_EQ(s.omem_total, 12900);
  EXPECT_EQ(s.omem_max, 7000);
  EXPECT_EQ(s.qbuf_total, 8 * 26);
  // The limit is 1000, so c with 900 stays out; the rest are ordered by buffer, largest first.
  ASSERT_EQ(s.over_limit.size(), 2u);
  EXPECT_EQ(s.over_limit[0].name, "h");
  EXPECT_EQ(s.over_limit[0].cmd, "get");
  EXPECT_EQ(s.over_limit[1].name, "g");
  EXPECT_EQ(s.over_limit_count, 2);

  // Totals of figures no server sends are held at the largest, never wrapped.
  const std::string huge = "9223372036854775807";
  std::string big = Line("x", 0, "N", 0, 1) + Line("y", 0, "N", 0, 2);
  // The search resumes at the replaced spot, where "omem=9..." no longer matches, so the loop
  // moves on and ends. Each value alone still fits 64 bits and parses; only their sum would
  // overflow.
  for (std::size_t at = 0; (at = big.find("omem=0", at)) != std::string::npos;) {
    big.replace(at, 6, "omem=" + huge);
  }
  const ClientsSummary held = SummarizeClientList(big, {});
  EXPECT_EQ(held.listed, 2);
  EXPECT_EQ(held.omem_total, std::numeric_limits<std::int64_t>::max());
}

TEST(ClientBufferLimit, OptionServerAndDefault) {
  // A non-zero option wins. Otherwise the limit is the smaller of the soft limit and half the hard
  // one, where 0 means not set: hard 100 MiB with soft 80 MiB gives 50 MiB, with soft 10 MiB gives
  // 10 MiB. With neither set, or no answer from the server, the default holds.
  struct Case {
    std::int64_t option;
    std::optional<BufferClassLimits> server;
    std::int64_t want;
  } cases[] = {
      {1000, BufferClassLimits{.hard = 100, .soft = 10}, 1000},
      {0, std::nullopt, kDefaultClientBufferLimit},
      {0, BufferClassLimits{}, kDefaultClientBufferLimit},
      {0, BufferClassLimits{.hard = 100 << 20}, 50 << 20},
      {0, BufferClassLimits{.hard = 100 << 20, .soft = 10 << 20}, 10 << 20},
      {0, BufferClassLimits{.hard = 100 << 20, .soft = 80 << 20}, 50 << 20},
      {0, BufferClassLimits{.soft = 80 << 20}, 80 << 20},
  };
  for (const Case& c : cases) EXPECT_EQ(ClientBufferLimit(c.option, c.server), c.want);

  // All zeros is a valid answer meaning no limits, unlike the empty result for text that can't be
  // read.
  EXPECT_EQ(
      NormalBufferLimits("normal 0 0 0 slave 268435456 67108864 60 pubsub 33554432 8388608 60"),
      BufferClassLimits{});
  // The normal class is found wherever it stands; its numbers are the hard limit, then the soft
  // one, then seconds.
  EXPECT_EQ(NormalBufferLimits("slave 1 2 3 normal 104857600 1048576 10 pubsub 0 0 0"),
            (BufferClassLimits{.hard = 104857600, .soft = 1048576}));
  for (std::string_view bad :
       {"", "normal", "normal 1 2", "normal x 0 0", "normal -1 0 0", "replica 1 2 3"}) {
    EXPECT_FALSE(NormalBufferLimits(bad)) << bad;
  }
  EXPECT_EQ(ConnectedClients("# Clients\r\nconnected_clients:12\r\ncluster_connections:0\r\n"), 12);
  // The field name must match from the start of its line, or this would give 3.
  EXPECT_EQ(ConnectedClients("maxconnected_clients:3\r\nconnected_clients:4\r\n"), 4);
  EXPECT_FALSE(ConnectedClients("# Clients\r\nconnected_clients:x\r\n"));
  EXPECT_FALSE(ConnectedClients(""));
}

// Times are passed in, so an hour goes by without waiting. The limit is given twice and must
// agree: in the options it picks the clients for the summary, and Next gets it for the event.
TEST(ClientBufferWatch, OneEventPerClientAndResendPeriod) {
  ClientBufferWatch watch(1h);
  const auto t0 = ClientBufferWatch::Clock::now();
  const std::string one = Line("slow reader", 200 << 20, "N", 0, 7);
  const std::string two = one + Line("other \x1b[0m", 100 << 20, "N", 0, 8);
  const ClientListOptions opts{.BufferLimit = 64 << 20};

  std::optional<api::Event> e = watch.Next(SummarizeClientList(one, opts), 64 << 20, t0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, "Redis Client Buffer Growing");
  EXPECT_EQ(e->Metric, "redis.status.clients_omem_max");
  EXPECT_EQ(e->Level, "warn");
  EXPECT_EQ(e->Message,
            "client slow reader at 10.0.0.7:5000 output buffer 200.0 MiB above 64.0 MiB, last "
            "command get");
  EXPECT_FALSE(watch.Next(SummarizeClientList(one, opts), 64 << 20, t0 + 1min));

  // A second client: an event naming it, the first one still listed in the meta.
  e = watch.Next(SummarizeClientList(two, opts), 64 << 20, t0 + 2min);
  ASSERT_TRUE(e);
  EXPECT_EQ(
      e->Message,
      "client other \\x1b[0m at 10.0.0.8:5000 output buffer 100.0 MiB above 64.0 MiB, last command "
      "get, 1 more clients above");
  const api::Json meta = api::Json::parse(e->Meta);
  EXPECT_EQ(meta["count"], 2);
  EXPECT_EQ(meta["limit"], 64 << 20);
  EXPECT_EQ(meta["clients"][0]["name"], "slow reader");
  // The meta keeps the name's escape byte as it was, while the message above shows it as the text
  // \x1b.
  EXPECT_EQ(meta["clients"][1]["name"], "other \x1b[0m");
  EXPECT_EQ(meta["clients"][1]["omem"], 100 << 20);

  // Gone below and back: still inside the period; after it, reported again.
  EXPECT_FALSE(watch.Next(SummarizeClientList(Line("slow reader", 0, "N", 0, 7), opts), 64 << 20,
                          t0 + 3min));
  EXPECT_FALSE(watch.Next(SummarizeClientList(one, opts), 64 << 20, t0 + 4min));
  // The period runs from the client's own report at t0. Neither its last sighting above the limit,
  // at 4 minutes, nor the event for the other client, at 2 minutes, starts it again; either would
  // put the next report later than this.
  EXPECT_TRUE(watch.Next(SummarizeClientList(one, opts), 64 << 20, t0 + 1h + 1s));
}

}  // namespace
}  // namespace qm::collect
