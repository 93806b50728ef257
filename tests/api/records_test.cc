// JSON form of the service records: member order, omitted members, numbers as
// text, null versus empty lists, Base64 bytes, and the lenient reading rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "api/client.h"
#include "api/host_records.h"
#include "api/query_records.h"
#include "api/records.h"

namespace qm::api {
namespace {

// Pins the exact JSON text the records write and what they take back from it. Dump converts a
// record to Json and prints it compactly, so the golden comparisons cover member order and omitted
// members as well as values. The written text is then parsed into a fresh record and compared as a
// whole. The lenient test instead starts from records that already hold values, which makes a
// skipped member show up as an unchanged one. The last tests cover the errors Body::JSON reports,
// the Base64 helpers and the CanExplain conditions.
template <class T>
std::string Dump(const T& v) {
  Json j = v;
  return j.dump();
}

TEST(RecordsJson, EventGolden) {
  Event e{.Start = 1700000000, .UUID = "ab12", .Host = 12, .Type = "Agent Startup",
          .Metric = "redis.status.x", .Duration = 1.5, .Level = "info", .Score = 0,
          .Digest = 42, .Message = "hi", .Meta = "m"};
  // Category and Action are still empty here and leave no member behind, while Score is written
  // even at 0. Digest 42 goes out as the string "42".
  EXPECT_EQ(Dump(e),
            R"({"start":1700000000,"uuid":"ab12","host":12,"type":"Agent Startup",)"
            R"("metric":"redis.status.x","duration":1.5,"level":"info","score":0,"digest":"42",)"
            R"("message":"hi","meta":"m"})");
  e.Category = "c";
  e.Action = "a";
  std::string with = Dump(e);
  // The neighbours are part of the searched text, so this checks the position too: category sits
  // between type and metric, and action comes last.
  EXPECT_NE(with.find(R"("type":"Agent Startup","category":"c","metric")"), std::string::npos);
  EXPECT_NE(with.find(R"("meta":"m","action":"a"})"), std::string::npos);

  Event back;
  // back starts from defaults, so a member that is written but not read makes the comparison fail.
  from_json(Json::parse(with), back);
  EXPECT_EQ(back, e);
}

TEST(RecordsJson, AgentStatusTasksNullVersusEmpty) {
  AgentStatus s{.Pid = 7, .Version = "1.0", .Started = 5, .Sha = "abc", .Ts = 9};
  EXPECT_EQ(Dump(s), R"({"pid":7,"version":"1.0","started":5,"sha":"abc","ts":9,"tasks":null})");
  // An unset list is written as null; emplace() sets it without adding elements, which must give
  // [] instead.
  s.Tasks.emplace();
  EXPECT_EQ(Dump(s), R"({"pid":7,"version":"1.0","started":5,"sha":"abc","ts":9,"tasks":[]})");
  s.Tasks->push_back({.Name = "getStatus", .Status = "OK", .Event = "", .Ts = 3});
  EXPECT_EQ(Dump(s), R"({"pid":7,"version":"1.0","started":5,"sha":"abc","ts":9,)"
                     R"("tasks":[{"name":"getStatus","status":"OK","event":"","ts":3}]})");
  AgentStatus back;
  from_json(Json::parse(Dump(s)), back);
  EXPECT_EQ(back, s);
}

TEST(RecordsJson, QuerySampleGolden) {
  // The largest 64-bit value has more digits than a double can hold exactly, so it shows that the
  // id travels as text without rounding. Text becomes Base64: "GET k" is written as "R0VUIGs=".
  QuerySample q{.Query = std::numeric_limits<uint64_t>::max(), .Database = "0", .User = "u",
                .Origin = "o", .Host = 3, .Ts = 10, .Latency = 0.25, .Text = "GET k"};
  EXPECT_EQ(Dump(q), R"({"query":"18446744073709551615","db":"0","user":"u","origin":"o",)"
                     R"("host":3,"ts":10,"latency":0.25,"text":"R0VUIGs=","truncated":false,)"
                     R"("warnings":null})");

  q.SampleError = "e";
  q.SampleWarnings = 2;
  // Filtered is a float and must print as 0.1. Widening it to double first would print the longer
  // 0.10000000149011612.
  q.Explain = Explain{.Id = 1, .Filtered = 0.1f};
  // Plan is embedded as a JSON value, not as a quoted string.
  q.Plan = Json::parse(R"({"p":[1]})");
  q.Warnings.emplace();
  q.ExplainError = ExplainError{.Code = 5, .Message = "no"};
  q.ConnectionId = "c9";
  EXPECT_EQ(Dump(q),
            R"({"query":"18446744073709551615","db":"0","user":"u","origin":"o","host":3,)"
            R"("ts":10,"latency":0.25,"text":"R0VUIGs=","truncated":false,"sampleerror":"e",)"
            R"("samplewarnings":2,"explain":{"id":1,"selectType":"","table":"","partitions":"",)"
            R"("type":"","possibleKeys":"","key":"","keyLen":0,"ref":"","rows":0,"filtered":0.1,)"
            R"("extra":""},"plan":{"p":[1]},"warnings":[],"explainError":{"code":5,)"
            R"("message":"no"},"connectionId":"c9"})");
  QuerySample back;
  from_json(Json::parse(Dump(q)), back);
  EXPECT_EQ(back, q);
}

TEST(RecordsJson, HostAgentCommandQueryMetricsGolden) {
  Host h{.ID = 1, .UUID = "u", .Name = "n", .Tags = std::vector<std::string>{"t"}};
  EXPECT_EQ(Dump(h), R"({"id":1,"uuid":"u","created":0,"updated":0,"deleted":0,"lastSeen":0,)"
                     R"("parent":0,"name":"n","type":"","description":"","status":0,"tags":["t"],)"
                     R"("os":"","arch":"","discovered":0})");
  // Options was omitted above while empty. The keys are inserted as z, a but must come out sorted
  // as a, z.
  h.Options = {{"z", "1"}, {"a", "2"}};
  EXPECT_NE(Dump(h).find(R"("arch":"","options":{"a":"2","z":"1"},"discovered":0)"),
            std::string::npos);

  Agent a{.Agent = "redis", .OsHost = 1, .Running = true, .LastSeen = 4};
  EXPECT_EQ(Dump(a),
            R"({"agent":"redis","osHost":1,"targetHost":0,"version":"","currentVersion":"",)"
            R"("checksum":"","autoUpgrade":false,"isSupervisor":false,"running":true,)"
            R"("enabled":false,"active":false,"needsRestart":false,"commandsPending":0,)"
            R"("status":"","lastSuccessTs":0,"lastErrorTs":0,"lastErrorDesc":"",)"
            R"("lastErrorEvent":"","lastSeen":4})");
  EXPECT_EQ(Dump(Command{.Id = 7, .Command = "restart", .Result = ""}),
            R"({"id":7,"command":"restart","result":""})");
  // This id is written as text ("9"), unlike the Command id just above, which stays a number (7).
  EXPECT_EQ(Dump(Query{.Id = 9, .Created = 1, .Type = "t", .Digest = "d"}),
            R"({"id":"9","created":1,"type":"t","digest":"d"})");
  // The second series never sets Points and must give null, while the first gives an array whose
  // members are the capitals X and Y.
  HostMetrics m{.Host = 2, .Metrics = std::vector<MetricSeries>{
                               {.Name = "x", .StartTs = 5, .Points = {{{.X = 5, .Y = 2.5}}}},
                               {.Name = "y"}}};
  EXPECT_EQ(Dump(m), R"({"host":2,"metrics":[{"name":"x","startts":5,"points":[{"X":5,"Y":2.5}]},)"
                     R"({"name":"y","startts":0,"points":null}]})");

  // Every record reads back what it wrote.
  auto round_trip = [](const auto& v) {
    // decltype(v) is a const reference here; stripping both leaves a plain type that can be
    // default-built and then filled.
    std::remove_cvref_t<decltype(v)> back{};
    from_json(Json::parse(Dump(v)), back);
    return back == v;
  };
  EXPECT_TRUE(round_trip(h));
  EXPECT_TRUE(round_trip(a));
  EXPECT_TRUE(round_trip(Command{.Id = 7, .Command = "restart", .Result = "ok"}));
  EXPECT_TRUE(round_trip(Query{.Id = 9, .Created = 1, .Type = "t", .Digest = "d"}));
  EXPECT_TRUE(round_trip(m));
}

// Reading ignores unknown members, leaves absent ones alone and skips members of
// the wrong type or range while still reading the rest.
TEST(RecordsJson, LenientReading) {
  // The preset values differ from the defaults, so a reader that reset a skipped member would be
  // caught.
  Event e{.UUID = "keep", .Host = 1, .Digest = 5, .Message = "keep"};
  from_json(Json::parse(R"({"host":"x","type":"T","digest":77,"start":-1,"extra":{"a":1},)"
                        R"("level":"warn","score":2})"),
            e);
  EXPECT_EQ(e.UUID, "keep");   // absent
  EXPECT_EQ(e.Host, 1u);       // wrong type
  EXPECT_EQ(e.Digest, 5u);     // "as text" field given as a number
  EXPECT_EQ(e.Start, 0u);      // out of range
  EXPECT_EQ(e.Type, "T");
  EXPECT_EQ(e.Level, "warn");
  EXPECT_EQ(e.Score, 2);

  // One warning is present beforehand, so the null read below has to clear the list rather than
  // leave it alone.
  QuerySample q{.Text = "old", .Warnings = std::vector<QueryWarning>{{}}};
  from_json(Json::parse(R"({"query":"99999999999999999999","text":"not base64!","warnings":null,)"
                        R"("ts":4294967295})"),
            q);
  // The input has twenty nines, above the maximum of 18446744073709551615, so Query keeps its
  // default 0.
  EXPECT_EQ(q.Query, 0u);  // overflows 64 bits
  EXPECT_EQ(q.Text, "old");
  EXPECT_FALSE(q.Warnings.has_value());
  // 4294967295 is the largest unsigned 32-bit value and must be accepted, not treated as out of
  // range.
  EXPECT_EQ(q.Ts, 4294967295u);
}

TEST(RecordsJson, NonFiniteFloatsCannotBeSent) {
  Event e;
  // JSON has no notation for NaN or infinity, so building the body must report an error.
  e.Score = std::numeric_limits<double>::quiet_NaN();
  ASSERT_TRUE(Body::JSON(e).error());
  EXPECT_EQ(Body::JSON(e).error()->message(), "json: unsupported value: NaN");
  QuerySample q;
  q.Explain = Explain{};
  // The bad value sits inside an optional inside a list element, so the check has to reach nested
  // members and not just the top level.
  q.Explain->Filtered = -std::numeric_limits<float>::infinity();
  ASSERT_TRUE(Body::JSON(std::vector<QuerySample>{q}).error());
  EXPECT_EQ(Body::JSON(std::vector<QuerySample>{q}).error()->message(),
            "json: unsupported value: -Inf");
  EXPECT_FALSE(Body::JSON(Event{}).error());
}

TEST(Base64, EncodesAndDecodesWithPadding) {
  // Lengths 0 to 4 cover each padding case. The last row needs its explicit length because of the
  // embedded zero byte, and its bits split into 63, 48, 3, 62, which gives "/wD+" and so exercises
  // both non-alphanumeric characters.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\xff\x00\xfe", 3), "/wD+"}};
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(Base64Encode(raw), text);
    EXPECT_EQ(Base64Decode(text), raw);
  }
  // In order: length not a multiple of four, a single character that carries only six bits, data
  // after padding, a character outside the alphabet, and padding at the front.
  for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9v!A==", "=Zg="}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

TEST(QuerySample, CanExplain) {
  EXPECT_TRUE(QuerySample{}.CanExplain());
  // Truncation alone rules out an explain, and so does a sample error alone in the next check.
  EXPECT_FALSE(QuerySample{.Truncated = true}.CanExplain());
  EXPECT_FALSE(QuerySample{.SampleError = "x"}.CanExplain());
}

}  // namespace
}  // namespace qm::api
