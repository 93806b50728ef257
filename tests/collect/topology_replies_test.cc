// The readers of CLUSTER INFO, CLUSTER NODES, SENTINEL MASTERS and SENTINEL
// CKQUORUM on replies captured from redis-server 7.0.15 (testdata/
// capture_topology.sh), and on garbage and truncated ones: a clear error, nothing
// read.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "collect/cluster_replies.h"
#include "collect/sentinel_replies.h"
#include "redis/reader.h"

namespace qm::collect {
namespace {

// Binary mode keeps the \r\n line ends that the parsers see from a server. A file that can't be
// opened fails the check here and gives an empty string.
std::string Capture(const std::string& name) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/collect/testdata/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A captured reply in protocol bytes, as the connection would give it.
redis::Response CapturedReply(const std::string& name) {
  // The whole capture is fed at once, so a single Next() must yield the complete reply.
  redis::ReplyReader reader;
  const std::string bytes = Capture(name);
  reader.Feed(bytes);
  auto next = reader.Next();
  EXPECT_TRUE(next && next->has_value()) << name;
  redis::Reply r = std::move(**next);
  // An error reply moves to `err` and leaves `reply` empty, so tests can pass both on to a reader
  // such as ReadCkquorum.
  if (r.is_error()) return {.reply = {}, .err = r.AsError()};
  return {.reply = std::move(r), .err = std::nullopt};
}

TEST(ClusterReplies, ClusterInfoCaptures) {
  struct Case {
    const char* file;
    // Only whether slots are in pfail or fail is given, not how many; the sum of the three slot
    // counts is checked against 16384 instead.
    bool ok, pfail, fail;  // the state; slots in pfail, in fail
    std::int64_t epoch;
  };
  const Case cases[] = {
      {"cluster_info_ok.txt", true, false, false, 6},
      {"cluster_info_pfail.txt", false, true, false, 6},  // two primaries unseen
      {"cluster_info_fail.txt", false, false, true, 8},
  };
  for (const Case& c : cases) {
    Result<ClusterInfo> got = ParseClusterInfo(Capture(c.file));
    ASSERT_TRUE(got) << c.file << ": " << got.error().message();
    EXPECT_EQ(got->state_ok, c.ok) << c.file;
    EXPECT_EQ(got->slots_assigned, 16384) << c.file;
    EXPECT_EQ(got->slots_ok + got->slots_pfail + got->slots_fail, 16384) << c.file;
    EXPECT_EQ(got->slots_pfail > 0, c.pfail) << c.file;
    EXPECT_EQ(got->slots_fail > 0, c.fail) << c.file;
    EXPECT_EQ(got->known_nodes, 6) << c.file;
    EXPECT_EQ(got->size, 3) << c.file;
    EXPECT_EQ(got->current_epoch, c.epoch) << c.file;
    EXPECT_EQ(got->my_epoch, 1) << c.file;
    // Has to stop the test when it fails, since front() on an empty vector is undefined.
    ASSERT_FALSE(got->counters.empty()) << c.file;
    EXPECT_EQ(got->counters.front().first, "cluster_stats_messages_ping_sent") << c.file;
  }
}

TEST(ClusterReplies, ClusterInfoSpecimens) {
  Result<ClusterInfo> info = ParseClusterInfo(Capture("cluster_info_fail.txt"));
  ASSERT_TRUE(info);
  // Added by hand to the parsed reply, as the captures have no such name: upper case becomes
  // lower, and "-" and "." become "_", so "Odd-Name.x" ends as "odd_name_x".
  info->counters.emplace_back("cluster_stats_messages_Odd-Name.x", 3);
  telemetry::Sample sample;
  AddClusterSpecimens(*info, sample);
  EXPECT_EQ(sample.Get("redis.status.cluster_state").Value, 0);
  EXPECT_EQ(sample.Get("redis.status.cluster_state").Type, telemetry::kGauge);
  // With three primaries sharing 16384 slots, one that fails takes about 5461 with it, hence a
  // bound of 5000 rather than an exact count.
  EXPECT_GT(sample.Get("redis.status.cluster_slots_fail").Value, 5000);
  EXPECT_EQ(sample.Get("redis.status.cluster_current_epoch").Value, 8);
  const telemetry::Specimen sent = sample.Get("redis.status.cluster_stats_messages_sent");
  EXPECT_EQ(sent.Type, telemetry::kCounter);
  EXPECT_GT(sent.Value, 0);
  // A counter's name is outside text: scrubbed to one name component.
  EXPECT_EQ(sample.Get("redis.status.cluster_stats_messages_odd_name_x").Value, 3);
}

TEST(ClusterReplies, ClusterInfoRejects) {
  // Both truncated cases are cut from this good reply. Ten characters into the field name leaves
  // "cluster_kn", a line with no colon; a cut right before the name leaves whole lines only, so
  // the error is the missing field.
  const std::string ok = Capture("cluster_info_ok.txt");
  const struct {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"empty", "", "CLUSTER INFO: no cluster_state"},
      {"garbage", "\x01\x02 hello", "CLUSTER INFO: line without a value"},
      {"truncated in a line", ok.substr(0, ok.find("cluster_known_nodes") + 10),
       "CLUSTER INFO: line without a value"},
      {"truncated between lines", ok.substr(0, ok.find("cluster_known_nodes")),
       "CLUSTER INFO: no cluster_known_nodes"},
      {"bad state", "cluster_state:maybe\r\ncluster_known_nodes:1\r\n",
       "CLUSTER INFO: cluster_state"},
      {"bad number", "cluster_state:ok\r\ncluster_slots_ok:lots\r\n",
       "CLUSTER INFO: \"cluster_slots_ok\" is not a number"},
  };
  for (const auto& c : cases) {
    Result<ClusterInfo> got = ParseClusterInfo(c.text);
    ASSERT_FALSE(got) << c.name;
    // Only the start of the message is compared, so a case may give just the part that matters,
    // and the text after it can vary.
    EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << c.name << ": "
                                                           << got.error().message();
  }
}

TEST(ClusterReplies, ClusterNodesCaptures) {
  // healthy: six connected nodes, three primaries serving slots.
  Result<std::vector<ClusterNode>> healthy = ParseClusterNodes(Capture("cluster_nodes_healthy.txt"));
  ASSERT_TRUE(healthy) << healthy.error().message();
  ASSERT_EQ(healthy->size(), 6u);
  int primaries = 0, myself = 0;
  for (const ClusterNode& n : *healthy) {
    EXPECT_TRUE(n.connected) << n.address;
    EXPECT_FALSE(n.fail || n.pfail) << n.address;
    EXPECT_EQ(n.address.rfind("127.0.0.1:275", 0), 0u) << n.address;  // bus port cut
    // Comparing two bools checks both directions: each primary serves slots and no replica does.
    // That holds for the healthy capture only; after a failover the failed primary has none.
    EXPECT_EQ(n.primary, n.serves_slots) << n.address;
    // Redis writes "-" as the primary's id on a primary's own line; the reader must turn that into
    // an empty string, or this fails for every primary.
    EXPECT_EQ(n.primary, n.primary_id.empty()) << n.address;
    primaries += n.primary;
    myself += n.myself;
  }
  EXPECT_EQ(primaries, 3);
  // The reply is one node's view of the cluster, so exactly one line is flagged as the node that
  // answered.
  EXPECT_EQ(myself, 1);

  // One primary failed, its replica not yet promoted.
  Result<std::vector<ClusterNode>> failed = ParseClusterNodes(Capture("cluster_nodes_failed.txt"));
  ASSERT_TRUE(failed);
  std::vector<ClusterNode> down;
  for (const ClusterNode& n : *failed)
    if (n.fail) down.push_back(n);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].address, "127.0.0.1:27501");
  EXPECT_TRUE(down[0].primary);
  EXPECT_FALSE(down[0].connected);
  // Until the replica is promoted, the failed primary still owns its slots. This is what tells the
  // capture apart from the one after the failover, where the fail flag stays but the slots are
  // gone.
  EXPECT_TRUE(down[0].serves_slots);

  // After the failover: the failed primary keeps its flags, without slots; its
  // replica serves them.
  Result<std::vector<ClusterNode>> after = ParseClusterNodes(Capture("cluster_nodes_failover.txt"));
  ASSERT_TRUE(after);
  int serving = 0;
  for (const ClusterNode& n : *after) {
    if (n.address == "127.0.0.1:27501") {
      EXPECT_TRUE(n.fail && !n.serves_slots);
    }
    serving += n.serves_slots;
  }
  // Three again, although the failed primary no longer counts: its replica has taken its place.
  EXPECT_EQ(serving, 3);
}

TEST(ClusterReplies, ClusterNodesRejects) {
  // The truncated case keeps the first line whole plus 29 characters of the second, which ends
  // inside the 40-character node id. One good line must not save the reply.
  const std::string healthy = Capture("cluster_nodes_healthy.txt");
  std::string many;
  // `<=` makes one line more than the limit allows. The expected message spells out 2000, so a
  // change of kMaxClusterNodes needs a change there too.
  for (std::size_t i = 0; i <= kMaxClusterNodes; ++i) {
    many += "id 10.0.0.1:6379@16379 master - 0 0 1 connected\n";
  }
  const struct {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"garbage", "hello world\n", "CLUSTER NODES: 2 fields"},
      {"truncated", healthy.substr(0, healthy.find('\n') + 30), "CLUSTER NODES: "},
      {"no port", "id 10.0.0.1@16379 master - 0 0 1 connected\n",
       "CLUSTER NODES: address without a port"},
      {"too many", many, "CLUSTER NODES: more than 2000 nodes"},
  };
  for (const auto& c : cases) {
    Result<std::vector<ClusterNode>> got = ParseClusterNodes(c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << c.name << ": "
                                                           << got.error().message();
  }
}

TEST(SentinelReplies, MastersCaptures) {
  struct Case {
    const char* file;
    std::int64_t port;
    bool s_down, o_down;
    std::int64_t epoch;
  };
  // The same primary before and after a failover: the name stays, while the port moves from 27510
  // to 27511 and the epoch rises from 0 to 1.
  const Case cases[] = {
      {"sentinel_masters_sdown.resp", 27510, true, false, 0},
      {"sentinel_masters_after_failover.resp", 27511, false, false, 1},
  };
  for (const Case& c : cases) {
    const redis::Response r = CapturedReply(c.file);
    ASSERT_FALSE(r.err) << c.file;
    Result<std::vector<SentinelPrimary>> got = ReadSentinelMasters(r.reply);
    ASSERT_TRUE(got) << c.file << ": " << got.error().message();
    ASSERT_EQ(got->size(), 1u) << c.file;
    const SentinelPrimary& p = got->front();
    EXPECT_EQ(p.name, "main-db") << c.file;
    EXPECT_EQ(p.ip, "127.0.0.1") << c.file;
    EXPECT_EQ(p.port, c.port) << c.file;
    EXPECT_EQ(p.s_down, c.s_down) << c.file;
    EXPECT_EQ(p.o_down, c.o_down) << c.file;
    EXPECT_EQ(p.config_epoch, c.epoch) << c.file;
    EXPECT_EQ(p.quorum, 2) << c.file;
    EXPECT_EQ(p.replicas, 1) << c.file;
    EXPECT_EQ(p.other_sentinels, 2) << c.file;
  }
  // Objectively down and failing over, as the flags list says it.
  redis::Reply odown = CapturedReply("sentinel_masters_sdown.resp").reply;
  // A primary is a flat list of names and values in turn, so values sit at odd indexes: 1 is the
  // name, 5 the port, 9 the flags. The flags are one comma-separated string.
  odown.elements()[0].elements()[9] = redis::Reply::Bulk("master,s_down,o_down,failover_in_progress");
  Result<std::vector<SentinelPrimary>> got = ReadSentinelMasters(odown);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->front().s_down && got->front().o_down && got->front().failover_in_progress);
}

TEST(SentinelReplies, MastersRejects) {
  using redis::Reply;
  // Each bad reply below is a copy of this good one with a single fault, so the error can come
  // from that fault alone.
  const Reply ok = CapturedReply("sentinel_masters_after_failover.resp").reply;
  Reply odd = ok;  // a field list cut short
  // Dropping the last value leaves a name without one, an odd number of elements.
  odd.elements()[0].elements().pop_back();
  Reply no_name = ok;
  no_name.elements()[0].elements()[1] = Reply::Bulk("");
  Reply bad_port = ok;
  // Starts with digits on purpose: the port must be refused as a whole, not read as 63.
  bad_port.elements()[0].elements()[5] = Reply::Bulk("63x");
  // One primary above the limit; the expected message has 256 written out, so it must follow
  // kMaxSentinelPrimaries.
  std::vector<Reply> many(kMaxSentinelPrimaries + 1, ok.elements()[0]);
  const struct {
    const char* name;
    Reply reply;
    const char* error;
  } cases[] = {
      {"not an array", Reply::Bulk("hello"), "SENTINEL MASTERS: bulk reply"},
      {"element not an array", Reply::Array({Reply::Integer(1)}),
       "SENTINEL MASTERS: primary 0: not a field list"},
      {"odd field list", odd, "SENTINEL MASTERS: primary 0: not a field list"},
      {"no name", no_name, "SENTINEL MASTERS: primary 0: no name"},
      {"bad port", bad_port, "SENTINEL MASTERS: primary 0: port is not a number"},
      {"too many", Reply::Array(many), "SENTINEL MASTERS: more than 256"},
  };
  for (const auto& c : cases) {
    Result<std::vector<SentinelPrimary>> got = ReadSentinelMasters(c.reply);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << c.name << ": "
                                                           << got.error().message();
  }
}

TEST(SentinelReplies, Ckquorum) {
  const redis::Response ok = CapturedReply("sentinel_ckquorum_ok.resp");
  const redis::Response lost = CapturedReply("sentinel_ckquorum_noquorum.resp");
  EXPECT_EQ(ReadCkquorum(ok.reply, ok.err).value(), true);
  // Sentinel reports a lost quorum as an error reply starting with NOQUORUM. The reader has to
  // take that error as the answer false, while other errors, like the unknown name below, stay
  // errors with their text unchanged.
  EXPECT_EQ(ReadCkquorum(lost.reply, lost.err).value(), false);
  const Result<bool> unknown =
      ReadCkquorum({}, Error("ERR No such master with that name", ErrorKind::kRedisReply));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "ERR No such master with that name");
  // A reply of the wrong type without an error must fail too, rather than pass for a reachable
  // quorum.
  EXPECT_FALSE(ReadCkquorum(redis::Reply::Integer(1), std::nullopt));
}

}  // namespace
}  // namespace qm::collect
