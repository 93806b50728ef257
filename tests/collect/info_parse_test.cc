/*
 * Checks how InfoParser turns the text of a Redis INFO reply into named, typed specimens in a
 * Sample and, when given one, fills a ServerState from the same lines. Hand-written reports pin
 * the exact output for edge cases, while replies read from testdata go through ParseFiles, which
 * adds several texts to one Read so that specimens and state can be compared with each other. A
 * golden file guards names, values and codes that existing consumers rely on. The remaining tests
 * cover clearing a ServerState between reads, parsing version strings, and the consistency of the
 * field tables that drive the lookup.
 */
#include "collect/info_parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qm::collect {
namespace {

using telemetry::kCounter;
using telemetry::kGauge;
using telemetry::Sample;
using telemetry::Specimen;

// The clock is passed to the parser, never read by it here, so ages are exact: a save at kNow - 60
// must come out as 60 seconds, and a save time that reads as 0 gives kNow itself.
constexpr std::int64_t kNow = 1'800'000'000;

// One hand-written report and its complete expected output. A row that leaves out want_uptime
// expects -1.
struct Case {
  const char* what;
  std::string report;
  std::vector<Specimen> want;  // exactly the specimens of the sample
  // AddReport returns -1 when the report has no uptime line. An uptime line that does not parse
  // returns 0 instead, so a caller can tell "not in this reply" from "read, but unusable".
  std::int64_t want_uptime = -1;
};

// Runs each report through the parser with no ServerState, which shows that the state argument is
// optional and that the specimens do not depend on it.
TEST(InfoParser, ReportsToSpecimens) {
  // The word "inf" is accepted as a number, so evicted_keys:inf must arrive as infinity, while
  // 1e999, which is out of range for a double, is skipped.
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"table fields with their codes; other lines, comments and blanks ignored",
       "# Server\r\nredis_version:7.0.15\r\nuptime_in_seconds:100\r\n\r\n# Clients\r\n"
       "connected_clients:3\r\nmem_fragmentation_ratio:1.25\r\nused_cpu_sys:0.5",
       {{"redis.status.uptime_in_seconds", 100, kCounter},
        {"redis.status.connected_clients", 3, kGauge},
        {"redis.status.mem_fragmentation_ratio", 1.25, kGauge},
        {"redis.status.used_cpu_sys", 0.5, kCounter}},
       100},
      {"last save time becomes seconds since the save",
       "rdb_last_save_time:" + std::to_string(kNow - 60) + "\r\n",
       {{"redis.status.rdb_secs_since_last_save", 60, kGauge}}},
      {"unparsable last save time reads as 0",
       "rdb_last_save_time:soon\r\n",
       {{"redis.status.rdb_secs_since_last_save", static_cast<double>(kNow), kGauge}}},
      {"command statistics, old and new forms: a subcommand's bar becomes an underscore",
       "# Commandstats\r\ncmdstat_get:calls=10,usec=25,usec_per_call=2.50\r\n"
       "cmdstat_config|get:calls=3,usec=40,usec_per_call=13.33,rejected_calls=0,"
       "failed_calls=0\r\n",
       {{"redis.status.com_get.tput", 10, kCounter},
        {"redis.status.com_get.time_us", 25, kCounter},
        {"redis.status.com_config_get.tput", 3, kCounter},
        {"redis.status.com_config_get.time_us", 40, kCounter}}},
      {"subcommands give no parent total, so each call is counted once; failed and "
       "rejected calls are sent once there are some; a parent's own line is kept",
       "cmdstat_client|list:calls=2,usec=10,usec_per_call=5.00\r\n"
       "cmdstat_client|kill:calls=1,usec=4,usec_per_call=4.00,rejected_calls=2,failed_calls=x\r\n"
       "cmdstat_client|info:calls=1,usec=1,usec_per_call=1.00,rejected_calls=0,failed_calls=5\r\n"
       "cmdstat_acl|whoami:calls=7,usec=7,usec_per_call=1.00\r\n"
       "cmdstat_acl:calls=1,usec=1,usec_per_call=1.00\r\n",
       {{"redis.status.com_client_list.tput", 2, kCounter},
        {"redis.status.com_client_list.time_us", 10, kCounter},
        {"redis.status.com_client_kill.tput", 1, kCounter},
        {"redis.status.com_client_kill.time_us", 4, kCounter},
        {"redis.status.com_client_kill.rejected_calls", 2, kCounter},
        {"redis.status.com_client_info.tput", 1, kCounter},
        {"redis.status.com_client_info.time_us", 1, kCounter},
        {"redis.status.com_client_info.failed_calls", 5, kCounter},
        {"redis.status.com_acl_whoami.tput", 7, kCounter},
        {"redis.status.com_acl_whoami.time_us", 7, kCounter},
        {"redis.status.com_acl.tput", 1, kCounter},
        {"redis.status.com_acl.time_us", 1, kCounter}}},
      {"command statistics with fewer numbers or in another order are skipped",
       "cmdstat_set:calls=5\r\ncmdstat_del:calls=5,usec=\r\ncmdstat_ping:usec=5,calls=3\r\n"
       "cmdstat_hset:calls=x,usec=1\r\ncmdstat_hget:calls=99999999999999999999,usec=1\r\n"
       "cmdstat_incr:\r\ncmdstat_decr:calls=-2,usec=+7\r\n",
       {{"redis.status.com_decr.tput", -2, kCounter},
        {"redis.status.com_decr.time_us", 7, kCounter}}},
      {"non-numeric, empty, out-of-range and doubly signed values are skipped",
       "used_memory:abc\r\nused_memory_rss:\r\nused_memory_peak:1e999\r\n"
       "used_memory_lua:+-1\r\nblocked_clients:7 \r\nloading:+1\r\nevicted_keys:inf\r\n",
       {{"redis.status.loading", 1, kGauge}, {"redis.status.evicted_keys", inf, kCounter}}},
      {"unparsable uptime reads as 0 and still counts as read",
       "uptime_in_seconds:long\r\n",
       {{"redis.status.uptime_in_seconds", 0, kCounter}},
       0},
      {"lines without a colon, and names that only resemble fields",
       "connected_clients 5\r\nconnected_clients_x:5\r\n:5\r\ncmdstat:calls=1,usec=1\r\n"
       "errorstat:count=1\r\nslave:ip=a,port=1,lag=1\r\nlatency_percentiles_usec:p50=1\r\n",
       {}},
      {"a later duplicate replaces an earlier one",
       "connected_clients:1\r\nconnected_clients:2\r\n",
       {{"redis.status.connected_clients", 2, kGauge}}},
      {"only CRLF ends a line: a value holding a bare LF does not parse",
       "connected_clients:1\nblocked_clients:2\r\n",
       {}},
      {"status words become 1/0 gauges; other words are skipped",
       "role:master\r\nrdb_last_bgsave_status:err\r\naof_last_write_status:ok\r\n"
       "aof_last_bgrewrite_status:OK\r\nmaster_link_status:down\r\n",
       {{"redis.status.role_master", 1, kGauge},
        {"redis.status.rdb_last_bgsave_status", 0, kGauge},
        {"redis.status.aof_last_write_status", 1, kGauge},
        {"redis.status.master_link_status", 0, kGauge}}},
      {"a replica's role; texts only kept for events give no specimen",
       "role:slave\r\nmaster_link_status:up\r\nmaster_host:10.0.0.1\r\nmaster_port:6379\r\n"
       "run_id:abc\r\nredis_version:7.0.15\r\nrole:primary\r\n",
       {{"redis.status.role_master", 0, kGauge}, {"redis.status.master_link_status", 1, kGauge}}},
      {"databases: keys, expires and average TTL; other names starting with db ignored",
       "db0:keys=5,expires=1,avg_ttl=599900\r\ndb15:keys=1,expires=0,avg_ttl=0,subexpiry=0\r\n"
       "db2:keys=x,expires=2\r\ndb:keys=1\r\ndbx:keys=1\r\n",
       {{"redis.status.db0.keys", 5, kGauge},
        {"redis.status.db0.expires", 1, kGauge},
        {"redis.status.db0.avg_ttl", 599900, kGauge},
        {"redis.status.db15.keys", 1, kGauge},
        {"redis.status.db15.expires", 0, kGauge},
        {"redis.status.db15.avg_ttl", 0, kGauge},
        {"redis.status.db2.expires", 2, kGauge}}},
      {"error prefixes become lower-case name components",
       "errorstat_ERR:count=2\r\nerrorstat_MY-ERR:count=1\r\nerrorstat_a.b c:count=4\r\n"
       "errorstat_OOM:count=many\r\nerrorstat_:count=1\r\nerrorstat_--:count=1\r\n",
       {{"redis.status.errorstat_err.count", 2, kCounter},
        {"redis.status.errorstat_my_err.count", 1, kCounter},
        {"redis.status.errorstat_a_b_c.count", 4, kCounter}}},
      {"replicas by index and address; the offset behind needs the primary's offset, "
       "sent after the replica lines",
       "slave0:ip=10.0.0.2,port=6380,state=online,offset=100,lag=1\r\n"
       "slave1:ip=::1,port=6381,state=wait_bgsave,offset=0,lag=0\r\n"
       "slave2:ip=replica-3.example,port=7000,state=online\r\n"
       "slave3:port=1,offset=1,lag=1\r\nslave4:10.0.0.5,6379,online\r\n"
       "slave_read_only:1\r\nmaster_repl_offset:150\r\n",
       {{"redis.status.slave0_10_0_0_2_6380.lag", 1, kGauge},
        {"redis.status.slave0_10_0_0_2_6380.offset_behind", 50, kGauge},
        {"redis.status.slave1_1_6381.lag", 0, kGauge},
        {"redis.status.slave1_1_6381.offset_behind", 150, kGauge},
        {"redis.status.master_repl_offset", 150, kCounter}}},
      {"replica lines without the primary's offset give only their lag",
       "slave0:ip=10.0.0.2,port=6380,state=online,offset=100,lag=3\r\n",
       {{"redis.status.slave0_10_0_0_2_6380.lag", 3, kGauge}}},
      {"latency percentiles per command, whatever percentiles the server is set to",
       "latency_percentiles_usec_get:p50=1.003,p99=2.007,p99.9=5.023\r\n"
       "latency_percentiles_usec_config|get:p50=9.023,p90=x,p99.99=40\r\n"
       "latency_percentiles_usec_:p50=1\r\n",
       {{"redis.status.latency_get.p50_us", 1.003, kGauge},
        {"redis.status.latency_get.p99_us", 2.007, kGauge},
        {"redis.status.latency_get.p99_9_us", 5.023, kGauge},
        {"redis.status.latency_config_get.p50_us", 9.023, kGauge},
        {"redis.status.latency_config_get.p99_99_us", 40, kGauge}}},
      {"newer number fields with their codes",
       "total_error_replies:6\r\nmaxmemory:0\r\nused_memory_dataset:259532\r\n"
       "mem_fragmentation_bytes:-5\r\ntotal_net_input_bytes:1807\r\n"
       "total_net_output_bytes:17261\r\nevicted_clients:0\r\nmaster_last_io_seconds_ago:-1\r\n"
       "master_link_down_since_seconds:12\r\nmaster_sync_in_progress:0\r\n",
       {{"redis.status.total_error_replies", 6, kCounter},
        {"redis.status.maxmemory", 0, kGauge},
        {"redis.status.used_memory_dataset", 259532, kGauge},
        {"redis.status.mem_fragmentation_bytes", -5, kGauge},
        {"redis.status.total_net_input_bytes", 1807, kCounter},
        {"redis.status.total_net_output_bytes", 17261, kCounter},
        {"redis.status.evicted_clients", 0, kCounter},
        {"redis.status.master_last_io_seconds_ago", -1, kGauge},
        {"redis.status.master_link_down_since_seconds", 12, kGauge},
        {"redis.status.master_sync_in_progress", 0, kGauge}}},
      {"command names are server text: a bare LF, a blank or a dot cannot make a line "
       "or a component of their own; a dash stays",
       "cmdstat_evil\ninjected.metric 42 g:calls=1,usec=2\r\n"
       "cmdstat_json.set:calls=3,usec=4\r\ncmdstat_cluster-x:calls=5,usec=6\r\n"
       "latency_percentiles_usec_a b:p50=7\r\ncmdstat_my mod|get:calls=8,usec=9\r\n",
       {{"redis.status.com_evil_injected_metric_42_g.tput", 1, kCounter},
        {"redis.status.com_evil_injected_metric_42_g.time_us", 2, kCounter},
        {"redis.status.com_json_set.tput", 3, kCounter},
        {"redis.status.com_json_set.time_us", 4, kCounter},
        {"redis.status.com_cluster-x.tput", 5, kCounter},
        {"redis.status.com_cluster-x.time_us", 6, kCounter},
        {"redis.status.latency_a_b.p50_us", 7, kGauge},
        {"redis.status.com_my_mod_get.tput", 8, kCounter},
        {"redis.status.com_my_mod_get.time_us", 9, kCounter}}},
      {"an extreme last save time does not overflow",
       "rdb_last_save_time:-9223372036854775808\r\n",
       {{"redis.status.rdb_secs_since_last_save", static_cast<double>(kNow) + 9223372036854775808.0,
         kGauge}}},
      {"an empty report", "", {}},
  };
  // A single const parser serves every row, so nothing from one report may be remembered by the
  // parser for the next; all results live in the sample and the return value.
  const InfoParser parser;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new sample for each row keeps the count below exact; a shared one would also hold the
    // specimens of earlier rows.
    Sample sample;
    EXPECT_EQ(parser.AddReport(c.report, kNow, sample), c.want_uptime);
    // Together with the lookups below this makes the comparison exact: if the count matches and
    // each distinct wanted name is present, there is no room for an unexpected specimen. A row's
    // wanted names must therefore be distinct.
    EXPECT_EQ(sample.GetNumMetrics(), static_cast<int>(c.want.size()));
    for (const Specimen& want : c.want) {
      // A missing name ends the whole test, including the rows after it, so that the values below
      // are not read from a specimen that is not there.
      ASSERT_TRUE(sample.Has(want.Name)) << want.Name;
      const Specimen got = sample.Get(want.Name);
      EXPECT_EQ(got.Name, want.Name);
      // Exact comparison of doubles works because the decimal text in the report and the literal
      // in the table round to the same double, as with 1.003. It also holds for infinity, which
      // equals itself.
      EXPECT_EQ(got.Value, want.Value) << want.Name;
      EXPECT_EQ(got.Type, want.Type) << want.Name;
    }
  }
}

// Returns the whole file as a string. A file that cannot be opened gives an empty string and no
// error, which is why the callers that build expectations on a file check for emptiness first.
std::string ReadTestData(const std::string& name) {
  // Binary mode keeps each CRLF as it is on every platform. The parser ends lines at CRLF only, so
  // a translated line end would merge a reply into one unparsable line. QM_SOURCE_DIR has to be
  // defined by the build.
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/collect/testdata/" + name,
                   std::ios::binary);
  // The default-constructed iterator marks the end of the stream, so all bytes are copied, blanks
  // and line ends included.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The specimens and server state of one read made of the given captured replies.
struct Read {
  // Receives the specimens of every file given to ParseFiles, so a name that occurs in two files
  // ends up in one place.
  Sample sample;
  // Filled by the same AddReport calls as the sample, which lets a check compare the two.
  ServerState state;
};
// Adds the files in order to one sample and one state, the way a read made of several INFO replies
// is put together. All files are parsed with kNow as the time.
Read ParseFiles(const std::vector<std::string>& files) {
  const InfoParser parser;
  Read r;
  for (const std::string& f : files) {
    const std::string text = ReadTestData(f);
    // A missing or empty file is reported by name here; otherwise it would show up only as a list
    // of absent specimens. The loop still goes on with the next file.
    EXPECT_FALSE(text.empty()) << f;
    (void)parser.AddReport(text, kNow, r.sample, &r.state);
  }
  return r;
}

// Captured from redis-server 7.0.15 by testdata/capture_info.sh; the Redis 5 reply is
// the primary's, hand-edited to what a 5.0 server sends.
TEST(InfoParser, CapturedReplies) {
  // Unlike Case, this lists only a selection of the specimens, because a captured reply yields far
  // more than is worth spelling out; absent and check cover what the selection leaves open.
  struct Capture {
    const char* what;
    std::vector<std::string> files;
    std::vector<Specimen> want;       // among the sample's specimens
    // A trailing dot matters: "redis.status.com_config." forbids a total for the parent command
    // but still lets com_config_get.tput through.
    std::vector<std::string> absent;  // name prefixes no specimen has
    // Called last, for conditions on the ServerState or on the sample as a whole. Each row must
    // set it, since it is called without a test for emptiness.
    std::function<void(const Read&)> check;
  };
  // Some values can be checked by hand. In the primary's reply the offset is 301 and the replicas
  // still report 0, so offset_behind is 301 - 0 = 301. The latency reply must yield 13 * 3 = 39
  // specimens in total. The Redis 5 row uses two files, general fields in one and command
  // statistics in the other, and both must land in the same read.
  const std::vector<Capture> captures = {
      {"a primary with two replicas",
       {"info_primary.txt"},
       {{"redis.status.role_master", 1, kGauge},
        {"redis.status.connected_slaves", 2, kGauge},
        {"redis.status.master_repl_offset", 301, kCounter},
        {"redis.status.slave0_127_0_0_1_27421.lag", 0, kGauge},
        {"redis.status.slave0_127_0_0_1_27421.offset_behind", 301, kGauge},
        {"redis.status.slave1_127_0_0_1_27422.offset_behind", 301, kGauge},
        {"redis.status.db0.keys", 5, kGauge},
        {"redis.status.db0.expires", 1, kGauge},
        {"redis.status.db0.avg_ttl", 599948, kGauge},
        {"redis.status.db3.keys", 1, kGauge},
        {"redis.status.rdb_last_bgsave_status", 1, kGauge},
        {"redis.status.aof_last_write_status", 1, kGauge},
        {"redis.status.aof_last_bgrewrite_status", 1, kGauge},
        {"redis.status.maxmemory", 104857600, kGauge},
        {"redis.status.used_memory_dataset", 259596, kGauge},
        {"redis.status.mem_fragmentation_bytes", 6342456, kGauge},
        {"redis.status.total_net_input_bytes", 1679, kCounter},
        {"redis.status.com_set.tput", 6, kCounter},
        {"redis.status.evicted_clients", 0, kCounter},
        {"redis.status.total_error_replies", 0, kCounter}},
       {"redis.status.master_link", "redis.status.master_last_io", "redis.status.master_sync",
        "redis.status.errorstat_", "redis.status.latency_", "redis.status.com_set.failed_calls"},
       [](const Read& r) {
         const ServerState& st = r.state;
         EXPECT_EQ(st.role, "master");
         EXPECT_EQ(st.redis_version, "7.0.15");
         EXPECT_EQ(st.run_id, "990f9cb47d2e824f5c8b95219b75f1f714b32f48");
         EXPECT_EQ(st.connected_replicas, 2);
         EXPECT_EQ(st.master_repl_offset, 301);
         // An empty optional means the reply had no such line, as on a primary. It is kept apart
         // from false, which means the link is down.
         EXPECT_EQ(st.master_link_up, std::nullopt);
         EXPECT_TRUE(st.master_host.empty());
         // The size is asserted before replicas[1] is indexed. Inside this lambda a failed ASSERT
         // leaves only the lambda, not the test.
         ASSERT_EQ(st.replicas.size(), 2u);
         EXPECT_EQ(st.replicas[1].index, 1);
         EXPECT_EQ(st.replicas[1].ip, "127.0.0.1");
         EXPECT_EQ(st.replicas[1].port, 27422);
         EXPECT_EQ(st.replicas[1].state, "online");
         // The replica's own offset is stored as sent; the distance to the primary exists only as
         // a specimen, here 301.
         EXPECT_EQ(st.replicas[1].offset, 0);
         EXPECT_EQ(st.replicas[1].lag, 0);
       }},
      {"a replica with its link up",
       {"info_replica.txt"},
       {{"redis.status.role_master", 0, kGauge},
        {"redis.status.master_link_status", 1, kGauge},
        {"redis.status.master_last_io_seconds_ago", 0, kGauge},
        {"redis.status.master_sync_in_progress", 0, kGauge},
        {"redis.status.master_repl_offset", 301, kCounter},
        {"redis.status.maxmemory", 0, kGauge}},
       {"redis.status.master_link_down_since_seconds", "redis.status.slave"},
       [](const Read& r) {
         EXPECT_EQ(r.state.role, "slave");
         EXPECT_EQ(r.state.master_host, "127.0.0.1");
         EXPECT_EQ(r.state.master_port, 27420);
         EXPECT_EQ(r.state.master_link_up, true);
         // Empty while the link is up. With the link down the same field reads 0 in the next
         // capture, so 0 is a real duration and cannot stand for "not down".
         EXPECT_EQ(r.state.master_link_down_since_seconds, std::nullopt);
         EXPECT_TRUE(r.state.replicas.empty());
       }},
      {"the replica after its primary went away",
       {"info_replica_link_down.txt"},
       {{"redis.status.master_link_status", 0, kGauge},
        {"redis.status.master_link_down_since_seconds", 0, kGauge},
        {"redis.status.master_last_io_seconds_ago", -1, kGauge}},
       {},
       [](const Read& r) {
         // Comparing the optional with false fails for an empty one too, so this demands that the
         // line was read and said the link is down.
         EXPECT_EQ(r.state.master_link_up, false);
         EXPECT_EQ(r.state.master_link_down_since_seconds, 0);
       }},
      {"errors, a failed save, eight databases and subcommands in one reply",
       {"info_errors_dbs.txt"},
       {{"redis.status.rdb_last_bgsave_status", 0, kGauge},
        {"redis.status.total_error_replies", 6, kCounter},
        {"redis.status.errorstat_err.count", 2, kCounter},
        {"redis.status.errorstat_my_err.count", 1, kCounter},
        {"redis.status.errorstat_noscript.count", 1, kCounter},
        {"redis.status.errorstat_oom.count", 1, kCounter},
        {"redis.status.errorstat_wrongtype.count", 1, kCounter},
        {"redis.status.com_config_get.tput", 1, kCounter},
        {"redis.status.com_config_get.rejected_calls", 1, kCounter},
        {"redis.status.com_config_set.tput", 2, kCounter},
        {"redis.status.com_client_list.tput", 1, kCounter},
        {"redis.status.com_lpush.failed_calls", 1, kCounter},
        {"redis.status.com_set.tput", 24, kCounter},
        {"redis.status.com_set.rejected_calls", 1, kCounter},
        {"redis.status.db7.expires", 1, kGauge}},
       {"redis.status.slave", "redis.status.master_link", "redis.status.com_config.",
        "redis.status.com_client.", "redis.status.com_config_set.rejected_calls"},
       [](const Read& r) {
         // Databases 0 to 7 each hold 4 keys; the check after the loop makes sure that no ninth
         // database is made up.
         for (int db = 0; db < 8; ++db) {
           EXPECT_EQ(r.sample.Get("redis.status.db" + std::to_string(db) + ".keys").Value, 4);
         }
         EXPECT_FALSE(r.sample.Has("redis.status.db8.keys"));
         // A sum over the command specimens counts every line once.
         double time_us = 0;
         for (const Specimen& sp : r.sample.Points) {
           // Both ends of the name are needed: the prefix keeps out other sections, and the suffix
           // keeps out the call counts of the same commands.
           if (sp.Name.starts_with("redis.status.com_") && sp.Name.ends_with(".time_us")) {
             time_us += sp.Value;
           }
         }
         // Whole microseconds add up exactly in a double at this size, so equality is fair. A
         // parent total sent beside its subcommands, such as one for config next to config_get and
         // config_set, would count time twice and break it.
         EXPECT_EQ(time_us, r.state.command_usec);
         EXPECT_EQ(r.state.rdb_last_bgsave_ok, false);
         EXPECT_EQ(r.state.aof_last_write_ok, true);
         EXPECT_EQ(r.state.total_error_replies, 6);
       }},
      {"latency percentiles",
       {"info_latencystats.txt"},
       {{"redis.status.latency_config_set.p99_us", 46.079, kGauge},
        {"redis.status.latency_info.p99_9_us", 168.959, kGauge}},
       {},
       [](const Read& r) { EXPECT_EQ(r.sample.GetNumMetrics(), 13 * 3); }},
      {"a Redis 5 style pair of replies, without the newer fields",
       {"info_redis5.txt", "info_redis5_commandstats.txt"},
       {{"redis.status.role_master", 1, kGauge},
        {"redis.status.slave0_127_0_0_1_27421.offset_behind", 301, kGauge},
        {"redis.status.rdb_last_bgsave_status", 1, kGauge},
        {"redis.status.com_config.tput", 3, kCounter},
        {"redis.status.com_config.time_us", 40, kCounter}},
       {"redis.status.total_error_replies", "redis.status.evicted_clients",
        "redis.status.errorstat_", "redis.status.latency_", "redis.status.com_set.failed_calls"},
       [](const Read& r) {
         // Redis 5 command lines carry no rejected or failed counts, so nothing may be sent for
         // them, not even a zero.
         for (const Specimen& sp : r.sample.Points) {
           EXPECT_FALSE(sp.Name.ends_with("_calls")) << sp.Name;
         }
         EXPECT_EQ(r.state.redis_version, "5.0.14");
         EXPECT_EQ(r.state.total_error_replies, std::nullopt);
         // A 5.0 server takes one section per INFO call, which is why this read consists of two
         // replies.
         EXPECT_FALSE(TakesSeveralInfoSections(*r.state.Version()));
       }},
  };
  for (const Capture& c : captures) {
    SCOPED_TRACE(c.what);
    // Each capture is parsed into its own Read, so the absent prefixes are not tripped by another
    // capture's specimens.
    const Read r = ParseFiles(c.files);
    for (const Specimen& want : c.want) {
      ASSERT_TRUE(r.sample.Has(want.Name)) << want.Name;
      const Specimen got = r.sample.Get(want.Name);
      EXPECT_EQ(got.Value, want.Value) << want.Name;
      EXPECT_EQ(got.Type, want.Type) << want.Name;
    }
    // Goes over all specimens, not just the wanted ones, so a badly formed name is caught even if
    // no row mentions it.
    for (const Specimen& sp : r.sample.Points) {
      const std::string& name = sp.Name;
      for (const std::string& prefix : c.absent) EXPECT_FALSE(name.starts_with(prefix)) << name;
      // Dotted lower-case paths: safe in the aggregator's line format.
      EXPECT_TRUE(name.starts_with(kStatusPrefix)) << name;
      // The set is narrower than what the parser can emit: it keeps a dash in a command name, as
      // in com_cluster-x. A new capture with such a command would fail here until the set is
      // widened.
      EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_.|"),
                std::string::npos)
          << name;
      // Two dots in a row would mean an empty path component, as would a dot at the end, for
      // instance from server text that was dropped altogether.
      EXPECT_EQ(name.find(".."), std::string::npos) << name;
      EXPECT_FALSE(name.ends_with(".")) << name;
    }
    c.check(r);
  }
}

// Every specimen the parser gave before the newer sections were read (the forty
// table fields, the seconds since the last save and the command statistics) is
// still given with the same name, value and code (a subcommand's bar written as an
// underscore, which the line format needs). The golden lines were written by
// that earlier parser from the same captures.
TEST(InfoParser, EarlierSpecimensUnchanged) {
  std::istringstream golden(ReadTestData("info_earlier_specimens.golden"));
  // Without this, a missing golden file would skip the loop and leave only the line count at the
  // end to fail, with a less telling message.
  ASSERT_FALSE(golden.str().empty());
  std::string file;
  std::string name;
  double value = 0;
  char code = 0;
  // Holds one parsed Read per capture, since many golden lines name the same file.
  std::map<std::string, Read> reads;
  int lines = 0;
  // Each line is four fields split by white space: file, name, value and a one-character code.
  // Reading stops at the first line that does not fit this form, and the rest would go unchecked.
  while (golden >> file >> name >> value >> code) {
    ++lines;
    // The test for the key comes first because the arguments of emplace are evaluated even when
    // the key exists, which would parse the file again for each line.
    if (!reads.contains(file)) reads.emplace(file, ParseFiles({file}));
    const Sample& sample = reads.at(file).sample;
    ASSERT_TRUE(sample.Has(name)) << file << " " << name;
    EXPECT_EQ(sample.Get(name).Value, value) << file << " " << name;
    // The code is read as a character and compared by its byte value with the specimen's numeric
    // type.
    EXPECT_EQ(sample.Get(name).Type, static_cast<std::uint8_t>(code)) << file << " " << name;
  }
  // Guards against a loop that ended early: a truncated golden file or a malformed line near the
  // start would otherwise pass with few comparisons made.
  EXPECT_GT(lines, 240);
}

// Reuses a state for a second, different reply, as a caller that keeps one ServerState across
// reads would. The first reply sets version, role and replicas; the second is the latency capture,
// so whatever is found afterwards in those fields was left over.
TEST(InfoParser, ServerStateClearKeepsNothing) {
  const InfoParser parser;
  Read r = ParseFiles({"info_primary.txt"});
  r.state.Clear();
  Sample sample;
  (void)parser.AddReport(ReadTestData("info_latencystats.txt"), kNow, sample, &r.state);
  // A default-constructed state is the yardstick, so the test need not know which value each field
  // uses for "not read".
  const ServerState empty;
  EXPECT_TRUE(r.state.redis_version.empty() && r.state.run_id.empty() && r.state.role.empty());
  EXPECT_EQ(r.state.connected_replicas, empty.connected_replicas);
  EXPECT_EQ(r.state.rdb_last_bgsave_ok, empty.rdb_last_bgsave_ok);
  EXPECT_EQ(r.state.uptime_in_seconds, empty.uptime_in_seconds);
  EXPECT_TRUE(r.state.replicas.empty());
}

// Covers both the parsing of version text and the decision drawn from it, whether one INFO call
// may name several sections.
TEST(InfoParser, RedisVersions) {
  struct VersionCase {
    std::string_view text;
    std::optional<RedisVersion> want;
    // Looked at only when the text parses; in rows that expect no version the value has no effect.
    bool several_sections;
  };
  // Missing parts count as 0, so "10" is 10.0.0, and text after the numbers is ignored, so
  // "7.4.0-rc1" is 7.4.0. A patch number too large to hold becomes 0 without spoiling the rest,
  // but text that does not begin with a digit gives no version. The decision turns between 6.2.14,
  // which takes one section, and 7.0.15, which takes several.
  const std::vector<VersionCase> cases = {
      {"7.0.15", RedisVersion{7, 0, 15}, true},
      {"7.2.4", RedisVersion{7, 2, 4}, true},
      {"6.2.14", RedisVersion{6, 2, 14}, false},
      {"5.0", RedisVersion{5, 0, 0}, false},
      {"10", RedisVersion{10, 0, 0}, true},
      {"7.4.0-rc1", RedisVersion{7, 4, 0}, true},
      {"255.255.99999999999", RedisVersion{255, 255, 0}, true},
      {"", std::nullopt, false},
      {"v7.0.0", std::nullopt, false},
      {"-7.0", std::nullopt, false},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const std::optional<RedisVersion> got = ParseRedisVersion(c.text);
    EXPECT_EQ(got, c.want);
    // An empty result has nothing to dereference, and the comparison above has already judged it.
    if (got) {
      EXPECT_EQ(TakesSeveralInfoSections(*got), c.several_sections);
    }
  }
}

// Pins the older table at forty names, so adding or dropping a row there needs a deliberate change
// here.
TEST(InfoParser, TableHasFortyDistinctFieldsWithKnownCodes) {
  std::set<std::string_view> names;
  for (const InfoField& f : kInfoFields) {
    names.insert(f.name);
    EXPECT_TRUE(f.code == kGauge || f.code == kCounter) << f.name;
  }
  // The set folds equal names together, so a repeated name in a table of forty rows would leave
  // 39.
  EXPECT_EQ(names.size(), 40u);
  // The newer fields share the lookup: no name twice, a code exactly when a specimen.
  for (const InfoField& f : kNewerInfoFields) {
    // The set still holds the older table's names, so insert reports a clash within this table as
    // well as one between the two.
    EXPECT_TRUE(names.insert(f.name).second) << f.name;
    // Holds in both directions: a text field must have code 0, as it gives no specimen, and a
    // field of another kind must have a code.
    EXPECT_EQ(f.kind == FieldKind::kText, f.code == 0) << f.name;
    EXPECT_TRUE(f.code == 0 || f.code == kGauge || f.code == kCounter) << f.name;
  }
}

}  // namespace
}  // namespace qm::collect
