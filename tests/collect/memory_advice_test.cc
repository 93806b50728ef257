// The memory advice on INFO replies captured from redis-server 7.0.15
// (testdata/capture_memory.sh): a server filled with 200,000 keys, where the doctor
// finds nothing, edited field by field to the edges of each rule; and the same
// server after every other key was deleted, against what MEMORY DOCTOR said of it.
#include "collect/memory_advice.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "collect/info_parse.h"

namespace qm::collect {
namespace {

// Binary mode keeps the "\r\n" line ends that `WithField` searches for. A file that cannot be
// opened gives an empty string rather than a failure.
std::string MemoryTestData(const std::string& name) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/collect/testdata/" + name,
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `report` with the value of its line `field` replaced by `value`, or the line
// dropped when `value` is null.
std::string WithField(std::string report, const std::string& field, const char* value) {
  // The leading line end and the trailing colon make the match a whole field name: "used_memory"
  // does not hit "used_memory_peak". A field on the very first line of a report would not be
  // found.
  const std::string key = "\r\n" + field + ":";
  const std::size_t at = report.find(key);
  // An ASSERT cannot be used in a function that returns a value, so the failure is recorded and
  // the report goes back unchanged.
  EXPECT_NE(at, std::string::npos) << field;
  if (at == std::string::npos) return report;
  const std::size_t from = at + key.size();
  const std::size_t end = report.find("\r\n", from);
  // Erasing from the line end before the field up to, but not including, the one after it leaves
  // exactly one between the neighbouring lines. If the field is on a last line without a line end,
  // `end` is npos, and both erase and replace stop at the end of the string.
  if (value == nullptr) return report.erase(at, end - at);
  return report.replace(from, end - from, value);
}

// Each call parses with a new parser into a new state, so nothing carries over from one edited
// report to the next. The sample is needed for the call only and is dropped.
ServerState StateOf(const std::string& report) {
  ServerState state;
  telemetry::Sample sample;
  (void)InfoParser().AddReport(report, 1'800'000'000, sample, &state);
  return state;
}

// The fields that say where memory goes are gauges named as INFO names them; a
// field an older server lacks gives no specimen; the advice's figures are read
// into the state as sent.
TEST(MemoryAdvice, MemoryFieldsBecomeSpecimensAndFigures) {
  const std::string filled = MemoryTestData("info_memory_filled.txt");
  telemetry::Sample sample;
  ServerState state;
  (void)InfoParser().AddReport(filled, 1'800'000'000, sample, &state);
  const std::vector<std::pair<std::string, double>> want = {
      {"used_memory_overhead", 10973720}, {"used_memory_startup", 876368},
      {"used_memory_scripts", 200},       {"mem_clients_normal", 0},
      {"mem_clients_slaves", 0},          {"mem_total_replication_buffers", 0},
      {"mem_replication_backlog", 0},     {"allocator_frag_ratio", 1.01},
      {"allocator_frag_bytes", 306408},   {"allocator_rss_ratio", 1.08},
      {"allocator_rss_bytes", 3166208},   {"rss_overhead_ratio", 1.07},
      {"rss_overhead_bytes", 2748416},
  };
  // A field added to `kMemoryInfoFields` without a row here fails at this line instead of going
  // untested.
  ASSERT_EQ(want.size(), kMemoryInfoFields.size());
  for (const auto& [field, value] : want) {
    const std::string name = "redis.status." + field;
    ASSERT_TRUE(sample.Has(name)) << name;
    EXPECT_EQ(sample.Get(name).Value, value) << name;
    EXPECT_EQ(sample.Get(name).Type, telemetry::kGauge) << name;
  }
  // These figures are read from the state, not the sample, and include some that the list above
  // lacks, such as the peak and the client count. Used and peak are equal here, which is why the
  // unedited server gives no peak verdict.
  EXPECT_EQ(state.Memory(MemoryFigure::kUsed), 38263376);
  EXPECT_EQ(state.Memory(MemoryFigure::kPeak), 38263376);
  EXPECT_EQ(state.Memory(MemoryFigure::kClients), 1);
  EXPECT_EQ(state.Memory(MemoryFigure::kFragRatio), 1.18);
  EXPECT_EQ(state.Memory(MemoryFigure::kRssOverheadBytes), 2748416);
  // Besides checking that clearing drops the figures, this empties the state for the older
  // server's report below; a figure left over from the first report would spoil the last check.
  state.Clear();
  EXPECT_EQ(state.Memory(MemoryFigure::kUsed), std::nullopt);

  telemetry::Sample older;
  (void)InfoParser().AddReport(MemoryTestData("info_redis5.txt"), 1'800'000'000, older, &state);
  EXPECT_TRUE(older.Has("redis.status.mem_replication_backlog"));
  EXPECT_TRUE(older.Has("redis.status.allocator_frag_ratio"));
  EXPECT_FALSE(older.Has("redis.status.mem_total_replication_buffers"));
  EXPECT_FALSE(older.Has("redis.status.used_memory_scripts"));
  // A field the server does not send has to stay absent. Read as 0 it would look like a real
  // measurement, as it is on the filled server, where this field is 0.
  EXPECT_EQ(state.Memory(MemoryFigure::kClientsNormal), std::nullopt);
}

using Fields = std::vector<std::pair<std::string, const char*>>;

// A null value in `fields` drops the line from the report, as `WithField` does, so a case can also
// test a missing figure.
struct EdgeCase {
  const char* what;
  Fields fields;  // applied to the filled server's reply in order
  MemoryVerdicts want;
};

// Verdicts not named in an initializer are false. Since a case compares the whole struct, it also
// proves that the edit sets off no other rule.
constexpr MemoryVerdicts kNone{};
constexpr MemoryVerdicts kFragmentation{.fragmentation = true};
constexpr MemoryVerdicts kPeak{.peak = true};
constexpr MemoryVerdicts kClients{.clients = true};
constexpr MemoryVerdicts kReplicas{.replicas = true};

// 10 MiB is 10485760 bytes, 200 KiB 204800, 5 MiB 5242880.
TEST(MemoryAdvice, EachRuleAtItsEdges) {
  const std::string filled = MemoryTestData("info_memory_filled.txt");
  // Without this a missing capture would show up as a failed field search in nearly every case.
  ASSERT_FALSE(filled.empty());
  const Fields big_fragmentation = {{"mem_fragmentation_ratio", "2.00"},
                                    {"mem_fragmentation_bytes", "20971520"}};
  // The limits are strict: a figure equal to its limit stays silent. The ratio rules need ratio
  // and bytes together, so a case puts one at its edge and the other well past it. Averages are
  // cut to whole bytes: 2048009 over 10 clients is 204800, at the limit, and 2048010 is 204801,
  // above it. For two replicas before Redis 7, 20971521 gives 10485760 and 20971522 gives
  // 10485761. The two last cases differ only in one byte of used memory, 5242879 against 5242880.
  const std::vector<EdgeCase> cases = {
      {"the filled server as captured", {}, kNone},
      {"fragmentation at its ratio",
       {{"mem_fragmentation_ratio", "1.40"}, {"mem_fragmentation_bytes", "20971520"}},
       kNone},
      {"fragmentation above its ratio",
       {{"mem_fragmentation_ratio", "1.41"}, {"mem_fragmentation_bytes", "20971520"}},
       kFragmentation},
      {"fragmentation at its bytes",
       {{"mem_fragmentation_ratio", "2.00"}, {"mem_fragmentation_bytes", "10485760"}},
       kNone},
      {"fragmentation above its bytes", big_fragmentation, kFragmentation},
      {"allocator fragmentation at its ratio",
       {{"allocator_frag_ratio", "1.10"}, {"allocator_frag_bytes", "20971520"}},
       kNone},
      {"allocator fragmentation above its ratio",
       {{"allocator_frag_ratio", "1.11"}, {"allocator_frag_bytes", "20971520"}},
       kFragmentation},
      {"allocator fragmentation at its bytes",
       {{"allocator_frag_ratio", "1.50"}, {"allocator_frag_bytes", "10485760"}},
       kNone},
      {"allocator fragmentation above its bytes",
       {{"allocator_frag_ratio", "1.50"}, {"allocator_frag_bytes", "10485761"}},
       kFragmentation},
      {"allocator rss at its ratio",
       {{"allocator_rss_ratio", "1.10"}, {"allocator_rss_bytes", "20971520"}},
       kNone},
      {"allocator rss above its ratio and bytes",
       {{"allocator_rss_ratio", "1.11"}, {"allocator_rss_bytes", "10485761"}},
       kFragmentation},
      {"process rss at its bytes",
       {{"rss_overhead_ratio", "1.50"}, {"rss_overhead_bytes", "10485760"}},
       kNone},
      {"process rss above its ratio and bytes",
       {{"rss_overhead_ratio", "1.11"}, {"rss_overhead_bytes", "10485761"}},
       kFragmentation},
      {"a rule without its bytes holds nothing",
       {{"mem_fragmentation_ratio", "2.00"}, {"mem_fragmentation_bytes", nullptr}},
       kNone},
      // The doctor divides in single precision: 15728641 / 10485760 rounds above 1.5.
      {"peak at 1.5 times used",
       {{"used_memory", "10485760"}, {"used_memory_peak", "15728640"}},
       kNone},
      {"peak just above", {{"used_memory", "10485760"}, {"used_memory_peak", "15728641"}}, kPeak},
      {"clients at 200 KiB each",
       {{"connected_clients", "10"}, {"mem_clients_normal", "2048000"}},
       kNone},
      {"clients a fraction above: the doctor's average is whole bytes",
       {{"connected_clients", "10"}, {"mem_clients_normal", "2048009"}},
       kNone},
      {"clients a byte each above",
       {{"connected_clients", "10"}, {"mem_clients_normal", "2048010"}},
       kClients},
      {"no clients counted",
       {{"connected_clients", "0"}, {"mem_clients_normal", "2048010"}},
       kNone},
      {"replica buffers at 10 MiB",
       {{"connected_slaves", "2"}, {"mem_clients_slaves", "10485760"}},
       kNone},
      {"replica buffers above: on Redis 7 one buffer for all replicas",
       {{"connected_slaves", "2"}, {"mem_clients_slaves", "10485761"}},
       kReplicas},
      {"replica buffers without replicas",
       {{"connected_slaves", "0"}, {"mem_clients_slaves", "20971520"}},
       kNone},
      {"before Redis 7 each replica's own: at 10 MiB on average",
       {{"redis_version", "6.2.14"}, {"connected_slaves", "2"}, {"mem_clients_slaves", "20971521"}},
       kNone},
      {"before Redis 7 above 10 MiB on average",
       {{"redis_version", "6.2.14"}, {"connected_slaves", "2"}, {"mem_clients_slaves", "20971522"}},
       kReplicas},
      {"figures past any server's range are weighed without overflow",
       {{"used_memory", "1e300"}, {"used_memory_peak", "1e308"}},
       kNone},
      {"just below the empty minimum every rule is silent",
       {{"used_memory", "5242879"},
        {"used_memory_peak", "52428800"},
        {"mem_fragmentation_ratio", "2.00"},
        {"mem_fragmentation_bytes", "20971520"},
        {"connected_clients", "1"},
        {"mem_clients_normal", "1048576"}},
       kNone},
      {"at the empty minimum the rules apply",
       {{"used_memory", "5242880"},
        {"used_memory_peak", "52428800"},
        {"mem_fragmentation_ratio", "2.00"},
        {"mem_fragmentation_bytes", "20971520"},
        {"connected_clients", "1"},
        {"mem_clients_normal", "1048576"}},
       {.fragmentation = true, .peak = true, .clients = true}},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string report = filled;
    // The edits build on each other, starting from a fresh copy of the capture for each case.
    for (const auto& [field, value] : c.fields) report = WithField(report, field, value);
    // An empty optional means the report could not be weighed, which differs from verdicts that
    // are all false; even the silent cases must give a value.
    const std::optional<MemoryVerdicts> got = WeighMemory(StateOf(report));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << "fragmentation " << got->fragmentation << ", peak " << got->peak
                            << ", clients " << got->clients << ", replicas " << got->replicas;
  }
  // Without used memory there is no answer at all, rather than an answer of no trouble.
  EXPECT_EQ(WeighMemory(StateOf(WithField(filled, "used_memory", nullptr))), std::nullopt);
}

// What MEMORY DOCTOR said of the fragmented server, as verdicts.
MemoryVerdicts DoctorSaid(const std::string& report) {
  // The doctor's report is searched for the heading of each item. Four different headings, for the
  // process as a whole, the allocator's fragmentation, its RSS and the process overhead, all fold
  // into the one fragmentation verdict.
  const auto says = [&](const char* item) { return report.find(item) != std::string::npos; };
  return {.fragmentation = says(" * High total RSS:") || says(" * High allocator fragmentation:") ||
                           says(" * High allocator RSS overhead:") ||
                           says(" * High process RSS overhead:"),
          .peak = says(" * Peak memory:"),
          .clients = says(" * Big client buffers:"),
          .replicas = says(" * Big replica buffers:")};
}

// The fragmented server: the verdicts the doctor gave on the same server, one event
// each when they turn on, none while they hold, again after they turned off (the
// event reporter throttles them), and nothing from a read without figures.
TEST(MemoryAdvice, FragmentedServerAgreesWithTheDoctorAndEventsComeOnChange) {
  const ServerState filled = StateOf(MemoryTestData("info_memory_filled.txt"));
  const ServerState fragmented = StateOf(MemoryTestData("info_memory_fragmented.txt"));
  const MemoryVerdicts doctor = DoctorSaid(MemoryTestData("memory_doctor_fragmented.txt"));
  // Pins what was read from the doctor's text before it is used as the yardstick. If the headings
  // stopped matching, every verdict would be false, and this line would show that the text search
  // is the cause.
  EXPECT_EQ(doctor, (MemoryVerdicts{.fragmentation = true, .peak = true}));
  EXPECT_EQ(WeighMemory(fragmented), doctor);

  // One object is used for the whole sequence, since `Next` compares each read with the verdicts
  // it kept from earlier ones. The order of the calls below is therefore part of the test.
  MemoryAdvice advice;
  // Starts from a server with no verdicts, so that both verdicts turn on at the next read.
  EXPECT_TRUE(advice.Next(filled).events.empty());
  const std::vector<api::Event> turned_on = advice.Next(fragmented).events;
  // The order matters too: fragmentation comes before peak, and the checks below index by it.
  ASSERT_EQ(turned_on.size(), 2u);
  EXPECT_EQ(turned_on[0].Type, "Redis Memory Fragmentation High");
  EXPECT_EQ(turned_on[0].Metric, "redis.status.mem_fragmentation_ratio");
  EXPECT_EQ(turned_on[0].Level, "warn");
  EXPECT_EQ(turned_on[0].Message,
            "fragmentation 2.18 (23.2 MiB), allocator fragmentation 1.84 (17.1 MiB), "
            "used memory 19.8 MiB");
  EXPECT_EQ(turned_on[1].Type, "Redis Memory Peak Far Above Usage");
  EXPECT_EQ(turned_on[1].Metric, "redis.status.used_memory_peak");
  // The ratio comes from the exact byte counts, not from the rounded figures printed beside it:
  // 36.5 / 19.8 would give 1.84.
  EXPECT_EQ(turned_on[1].Message, "peak 36.5 MiB is 1.85 times used memory 19.8 MiB");

  EXPECT_TRUE(advice.Next(fragmented).events.empty());
  // A read without figures must leave the kept verdicts as they are. Were it taken as everything
  // turned off, the next read of the fragmented server would raise both events again.
  EXPECT_TRUE(advice.Next(ServerState{}).events.empty()) << "no figures: nothing changes";
  EXPECT_TRUE(advice.Next(fragmented).events.empty());
  // Turning off raises no event but is remembered, which is why the following read reports both
  // verdicts anew.
  EXPECT_TRUE(advice.Next(filled).events.empty());
  EXPECT_EQ(advice.Next(fragmented).events.size(), 2u);
}

TEST(MemoryAdvice, ClientAndReplicaMessages) {
  const std::string filled = MemoryTestData("info_memory_filled.txt");
  // Each edit after this one starts from `report`, not `filled`, so that all four add up. The
  // clients hold 3145728 / 12 = 262144 bytes each, 256 KiB against a limit of 200 KiB. The replica
  // buffers are 26214400 bytes, 25 MiB against 10 MiB; with a single replica, the total and the
  // average are the same, so the Redis version plays no part.
  std::string report = WithField(filled, "connected_clients", "12");
  report = WithField(report, "mem_clients_normal", "3145728");
  report = WithField(report, "connected_slaves", "1");
  report = WithField(report, "mem_clients_slaves", "26214400");
  MemoryAdvice advice;
  const std::vector<api::Event> events = advice.Next(StateOf(report)).events;
  // Both rules turn on in the very first read, so a new `MemoryAdvice` needs no earlier quiet read
  // before it reports. The client event comes first.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Type, "Redis Client Memory High");
  EXPECT_EQ(events[0].Metric, "redis.status.mem_clients_normal");
  EXPECT_EQ(events[0].Message,
            "clients hold 256.0 KiB each on average (12 clients, 3.0 MiB in all)");
  EXPECT_EQ(events[1].Type, "Redis Replication Backlog Large");
  EXPECT_EQ(events[1].Metric, "redis.status.mem_clients_slaves");
  EXPECT_EQ(events[1].Message, "replication buffers for replicas 25.0 MiB (1 replica)");
}

}  // namespace
}  // namespace qm::collect
