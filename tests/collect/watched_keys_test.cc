// The redis-watch-keys list, the metric names made of key and group names, and the
// replies of the watched-key read.
#include <gtest/gtest.h>

#include "collect/key_replies.h"
#include "collect/watched_keys.h"

namespace qm::collect {
namespace {

// Each text is parsed on its own and the result reduced to (database, name) pairs, compared in
// list order. Components are left to NamesStayApartAndStable.
TEST(WatchedKeys, ParsesTheList) {
  struct Case {
    const char* text;
    // An entry without a database prefix belongs to database 0. An empty text gives an empty list,
    // not an error.
    std::vector<std::pair<int, std::string>> keys;
  };
  const Case cases[] = {
      {"", {}},
      {"jobs", {{0, "jobs"}}},
      {" jobs , 2/orders:in ,events", {{0, "jobs"}, {2, "orders:in"}, {0, "events"}}},
      // The first digits and slash are the database; the rest is the name.
      {"0/3/x, 12/a/b", {{0, "3/x"}, {12, "a/b"}}},
      {"a/b, x3/y", {{0, "a/b"}, {0, "x3/y"}}},
      // Escapes: a comma, a backslash, a leading digit that is not a database,
      // spaces kept at the ends.
      {R"(queue\,high, back\\slash, \3/x, \ padded\ )",
       {{0, "queue,high"}, {0, "back\\slash"}, {0, "3/x"}, {0, " padded "}}},
      {"with inner space", {{0, "with inner space"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto keys = ParseWatchedKeys(tc.text);
    // The assertion must come before keys is dereferenced below, and a failure ends the whole
    // test, not just this case.
    ASSERT_TRUE(keys) << keys.error().message();
    std::vector<std::pair<int, std::string>> got;
    for (const WatchedKey& k : *keys) got.emplace_back(k.db, k.name);
    EXPECT_EQ(got, tc.keys);
  }
}

// The whole message is compared, so its wording is fixed here as well. Entries are counted from 1:
// in "a,,b" the gap is entry 2.
TEST(WatchedKeys, RefusesBadLists) {
  std::string many;
  // The bound is inclusive: k0 to k1000 makes 1001 distinct names, one more than the limit.
  for (int i = 0; i <= 1000; ++i) many += "k" + std::to_string(i) + ",";
  // Drops the final comma, which would otherwise add an empty entry as in "a, " and blur which
  // rule refuses the list.
  many.pop_back();
  const std::pair<std::string, std::string> cases[] = {
      {"a,,b", "redis-watch-keys: entry 2 names no key"},
      {"a, ", "redis-watch-keys: entry 2 names no key"},
      {"3/", "redis-watch-keys: entry 1 names no key"},
      {"99999999999/x", "redis-watch-keys: entry 1: bad database number \"99999999999\""},
      {"jobs, 0/jobs", "redis-watch-keys: key \"jobs\" of database 0 is named twice"},
      {"trailing\\", "redis-watch-keys ends in a lone backslash"},
      {many, "redis-watch-keys names 1001 keys; at most 1000 may be watched"},
  };
  for (const auto& [text, message] : cases) {
    // Cut to 40 characters because the last case is thousands of characters long.
    SCOPED_TRACE(text.substr(0, 40));
    auto keys = ParseWatchedKeys(text);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().message(), message);
  }
}

// A component is "key_", then "db" and the number for a database other than 0, then the scrubbed
// name. Both queue:jobs and Queue_Jobs scrub to queue_jobs, so only the hash of the unscrubbed
// name tells them apart.
TEST(WatchedKeys, NamesStayApartAndStable) {
  auto keys = ParseWatchedKeys("queue:jobs, Queue_Jobs, 3/orders, plain, 0/:::, " +
                               std::string(60, 'x'));
  ASSERT_TRUE(keys);
  std::vector<std::string> names;
  for (const WatchedKey& k : *keys) names.push_back(k.component);
  // The two that scrub alike both carry their hash; so do the empty and the cut one.
  EXPECT_EQ(names[0], "key_queue_jobs" + NameHash(0, "queue:jobs"));
  EXPECT_EQ(names[1], "key_queue_jobs" + NameHash(0, "Queue_Jobs"));
  EXPECT_NE(names[0], names[1]);
  EXPECT_EQ(names[2], "key_db3_orders");
  EXPECT_EQ(names[3], "key_plain");
  EXPECT_EQ(names[4], "key_" + NameHash(0, ":::"));
  // 48 of the 60 characters are kept, but the hash covers the full name, so long names with the
  // same beginning still differ.
  EXPECT_EQ(names[5], "key_" + std::string(48, 'x') + NameHash(0, std::string(60, 'x')));
  // The hash is fixed: dashboards keep their names across versions and hosts.
  EXPECT_EQ(NameHash(0, "a"), "_h7c7eb533");  // FNV-1a 32 of "0/a"
  EXPECT_NE(NameHash(0, "a"), NameHash(1, "a"));
}

// Builds one group as a flat array of alternating field names and values, the shape of an XINFO
// GROUPS entry. An absent lag becomes a default-constructed Reply, which ReadStreamGroups must
// read as nullopt.
redis::Reply Group(std::string name, std::int64_t pending, std::optional<std::int64_t> lag) {
  using redis::Reply;
  return Reply::Array({Reply::Bulk("name"), Reply::Bulk(std::move(name)), Reply::Bulk("consumers"),
                       Reply::Integer(1), Reply::Bulk("pending"), Reply::Integer(pending),
                       Reply::Bulk("last-delivered-id"), Reply::Bulk("1-0"), Reply::Bulk("entries-read"),
                       Reply(), Reply::Bulk("lag"), lag ? Reply::Integer(*lag) : Reply()});
}

TEST(KeyReplies, StreamGroupsAndSpecimens) {
  using redis::Reply;
  auto groups = ReadStreamGroups(Reply::Array({Group("workers", 2, 3), Group("Audit Log", 0, std::nullopt)}));
  ASSERT_TRUE(groups) << groups.error().message();
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[1].lag, std::nullopt);

  // The component is set by hand, so the metric names expected below do not depend on
  // ParseWatchedKeys.
  const WatchedKey key{.db = 0, .name = "events", .component = "key_events"};
  telemetry::Sample s;
  AddKeySpecimens(key, {.type = KeyType::kStream, .type_name = "stream", .length = 5, .groups = *groups}, s);
  // Collecting into a map by name makes the comparison independent of the order of the points.
  std::map<std::string, double> got;
  for (const telemetry::Specimen& sp : s.Points) got[sp.Name] = sp.Value;
  // Two groups give three group points, not four: the unknown lag of "Audit Log" is left out
  // rather than sent as 0.
  EXPECT_EQ(got, (std::map<std::string, double>{{"redis.status.key_events.length", 5},
                                                 {"redis.status.key_events.group_workers.pending", 2},
                                                 {"redis.status.key_events.group_workers.lag", 3},
                                                 {"redis.status.key_events.group_audit_log.pending", 0}}));

  // A missing key sends nothing; a module's type only its type.
  telemetry::Sample none;
  AddKeySpecimens(key, {.type = KeyType::kNone, .type_name = "none", .length = std::nullopt, .groups = {}}, none);
  EXPECT_TRUE(none.Points.empty());
  telemetry::Sample other;
  AddKeySpecimens(key, {.type = ParseKeyType("ReJSON-RL"), .type_name = "ReJSON-RL", .length = std::nullopt, .groups = {}}, other);
  ASSERT_EQ(other.Points.size(), 1u);
  EXPECT_EQ(other.Points.begin()->Name, "redis.status.key_events.type_rejson_rl");

  // Three malformed replies: no array at all, a field name without its value, and a group with a
  // name but none of its other fields.
  for (const Reply& bad : {Reply::Bulk("x"), Reply::Array({Reply::Array({Reply::Bulk("name")})}),
                           Reply::Array({Reply::Array({Reply::Bulk("name"), Reply::Bulk("g")})})}) {
    EXPECT_FALSE(ReadStreamGroups(bad));
  }
}

}  // namespace
}  // namespace qm::collect
