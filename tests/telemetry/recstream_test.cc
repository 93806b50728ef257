#include "telemetry/recstream.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

namespace qm::telemetry {
namespace {

using json = nlohmann::json;
using K = FieldType::Kind;

std::string Cbor(const json& j) {
  std::vector<std::uint8_t> v = json::to_cbor(j);
  return std::string(v.begin(), v.end());
}

// A stream with a nested record type, a list of it and every scalar kind.
std::string NestedStream() {
  std::string out;
  RecordEncoder e(&out);
  const auto inner = e.Define("Inner", {{"Code", FieldType::Of(K::kInt)}});
  const auto outer = e.Define("Outer", {{"N", FieldType::Of(K::kUint)},
                                        {"Text", FieldType::Of(K::kText)},
                                        {"Blob", FieldType::Of(K::kBytes)},
                                        {"Ok", FieldType::Of(K::kBool)},
                                        {"Any", FieldType::Of(K::kAny)},
                                        {"One", FieldType::Record(inner)},
                                        {"Many", FieldType::List(FieldType::Record(inner))},
                                        {"F", FieldType::Of(K::kFloat)}});
  for (int i = 0; i < 2; ++i) {
    e.BeginValue(outer);
    auto& w = e.writer();
    w.Array(8);
    w.Uint(18446744073709551615ull);
    w.Text("caf\xc3\xa9");
    w.Bytes(std::string("\0\xff", 2));
    w.Bool(true);
    telemetry::WriteJson(w, json{{"plan", json::array({1, "x", nullptr})}});
    if (i == 0) {
      w.Array(1);
      w.Int(-5);
    } else {
      w.Null();
    }
    w.Array(2);
    w.Array(1);
    w.Int(1);
    w.Array(1);
    w.Int(-2);
    w.Float64(0.25);
  }
  return out;
}

void ExpectNested(const std::vector<RecordValue>& vals) {
  ASSERT_EQ(vals.size(), 2u);
  const json& r = vals[0].value;
  EXPECT_EQ(vals[0].type_name, "Outer");
  EXPECT_FALSE(vals[0].list);
  EXPECT_EQ(r["N"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(r["Text"], "caf\xc3\xa9");
  EXPECT_EQ(r["Blob"].get_binary().size(), 2u);
  EXPECT_EQ(r["Ok"], true);
  EXPECT_EQ(r["Any"]["plan"][1], "x");
  EXPECT_EQ(r["One"]["Code"], -5);
  EXPECT_EQ(r["Many"][1]["Code"], -2);
  EXPECT_EQ(r["F"], 0.25);
  EXPECT_TRUE(vals[1].value["One"].is_null());
}

TEST(RecStream, RoundTripsNestedRecords) {
  auto vals = DecodeRecords(NestedStream());
  ASSERT_TRUE(vals) << vals.error().message();
  ExpectNested(*vals);
}

TEST(RecStream, DecodesWhateverTheSplitPoints) {
  const std::string s = NestedStream();
  for (std::size_t cut = 1; cut < s.size(); ++cut) {
    RecordDecoder d;
    std::vector<RecordValue> vals;
    for (std::size_t at = 0; at < s.size(); at += cut) {
      d.Feed(std::string_view(s).substr(at, cut));
      for (;;) {
        auto v = d.Next();
        ASSERT_TRUE(v) << v.error().message();
        if (!*v) break;
        vals.push_back(std::move(**v));
      }
    }
    EXPECT_EQ(d.buffered(), 0u);
    ExpectNested(vals);
  }
}

TEST(RecStream, MatchesFieldsByName) {
  // A writer with a field order of its own, a field this reader does not know and
  // without "Rate"; values in other encodings the format allows (half float,
  // indefinite array).
  std::string s = Cbor(
      json::array({-7, "Observation",
                   json::array({json::array({"Name", "text"}), json::array({"Extra", "any"}),
                                json::array({"Host", "uint"}), json::array({"Value", "float"})})}));
  s += Cbor(json::array({json::array({"list", 7}), json::array()}));
  s += "\x82\x07\x9f\x63"
       "abc"
       "\xa0\x05\xf9\x3e\x00\xff"s;  // [7, [_ "abc", {}, 5, 1.5]]
  auto vals = DecodeRecords(s);
  ASSERT_TRUE(vals) << vals.error().message();
  ASSERT_EQ(vals->size(), 2u);
  EXPECT_TRUE((*vals)[0].list);
  EXPECT_TRUE((*vals)[0].value.empty());
  const json& r = (*vals)[1].value;
  std::uint64_t host = 0;
  std::string name;
  double value = 0, rate = 9;
  EXPECT_TRUE(ReadField(r, "Host", &host));
  EXPECT_TRUE(ReadField(r, "Name", &name));
  EXPECT_TRUE(ReadField(r, "Value", &value));
  EXPECT_TRUE(ReadField(r, "Rate", &rate));
  EXPECT_EQ(host, 5u);
  EXPECT_EQ(name, "abc");
  EXPECT_EQ(value, 1.5);
  EXPECT_EQ(rate, 9);  // absent: left alone
  EXPECT_FALSE(ReadField(r, "Name", &host));
}

TEST(RecStream, RejectsBrokenStreams) {
  const std::string def = Cbor(json::array(
      {-1, "Obs", json::array({json::array({"Host", "uint"}), json::array({"Name", "text"})})}));
  const std::string nested_too_deep = [] {
    json v = 1;
    for (int i = 0; i < 31; ++i) v = json::array({v});  // the item adds two levels
    return Cbor(json::array({1, json::array({v, "x"})}));
  }();
  const std::string nested_ok = [] {
    json v = 1;
    for (int i = 0; i < 30; ++i) v = json::array({v});
    return Cbor(json::array({-1, "A", json::array({json::array({"X", "any"})})})) +
           Cbor(json::array({1, json::array({v})}));
  }();
  ASSERT_TRUE(DecodeRecords(nested_ok)) << DecodeRecords(nested_ok).error().message();
  struct Case {
    const char* what;
    std::string stream;
    const char* error;
  } cases[] = {
      {"undefined type id", def + Cbor(json::array({2, json::array({1, "x"})})),
       "recstream: undefined type id 2"},
      {"undefined list type", def + Cbor(json::array({json::array({"list", 3}), json::array()})),
       "recstream: undefined type id 3"},
      {"too few values", def + Cbor(json::array({1, json::array({1})})),
       "recstream: Obs record has 1 values for 2 fields"},
      {"too many values", def + Cbor(json::array({1, json::array({1, "x", 3})})),
       "recstream: Obs record has 3 values for 2 fields"},
      {"text in a uint", def + Cbor(json::array({1, json::array({"1", "x"})})),
       "recstream: value does not fit its declared type"},
      {"negative uint", def + Cbor(json::array({1, json::array({-1, "x"})})),
       "recstream: value does not fit its declared type"},
      {"record that is not an array", def + Cbor(json::array({1, 5})),
       "recstream: value does not fit its declared type"},
      {"defined twice", def + def, "recstream: type id 1 defined twice"},
      {"unknown field type",
       Cbor(json::array({-1, "A", json::array({json::array({"X", "decimal"})})})),
       "recstream: unknown field type \"decimal\""},
      {"field type naming an undefined record",
       Cbor(json::array({-1, "A", json::array({json::array({"X", 9})})})),
       "recstream: undefined type id 9"},
      {"item not an array", Cbor(json(5)), "recstream: item is not a definition or a value"},
      {"value of three elements", def + Cbor(json::array({1, json::array({1, "x"}), 0})),
       "recstream: malformed value item"},
      {"reserved head", def + "\x1c", "recstream: malformed CBOR"},
      {"tag", "\xc1\x00"s, "recstream: tagged values are not accepted"},
      {"invalid UTF-8", def + "\x82\x01\x82\x01\x62\xc3\x28", "recstream: text is not UTF-8"},
      {"map with a number key", "\x82\x01\xa1\x01\x02", "recstream: map key is not text"},
      {"nested deeper than 32", nested_too_deep, "recstream: nesting deeper than 32"},
      // A byte string that says it is 2 MiB long fails at once, before the bytes.
      {"oversized item", def + "\x82\x01\x82\x01\x5a\x00\x20\x00\x00"s,
       "recstream: item larger than 1 MiB"},
      {"truncated item", def + Cbor(json::array({1, json::array({1, "x"})})).substr(0, 4),
       "recstream: stream ends inside an item"},
  };
  for (const Case& c : cases) {
    auto vals = DecodeRecords(c.stream);
    ASSERT_FALSE(vals) << c.what;
    EXPECT_EQ(vals.error().message(), c.error) << c.what;
    EXPECT_EQ(vals.error().kind(), ErrorKind::kProtocol) << c.what;
  }
}

TEST(RecStream, ErrorsAreStickyAndBigItemsFailWhileArriving) {
  RecordDecoder d;
  d.Feed("\x1c");
  ASSERT_FALSE(d.Next());
  d.Feed(Cbor(json::array({-1, "A", json::array()})));
  EXPECT_EQ(d.Next().error().message(), "recstream: malformed CBOR");

  // An array of many small elements grows past 1 MiB piece by piece (byte strings
  // of 32 bytes: fewer values than the item may hold).
  RecordDecoder big;
  big.Feed("\x82\x01\x9f");
  std::string chunk;
  while (chunk.size() < 64 * 1024) chunk += "\x58\x1e" + std::string(30, 'b');
  bool failed = false;
  for (int i = 0; i < 20 && !failed; ++i) {
    big.Feed(chunk);
    auto v = big.Next();
    if (!v) {
      EXPECT_EQ(v.error().message(), "recstream: item larger than 1 MiB");
      failed = true;
    } else {
      EXPECT_FALSE(*v);
    }
  }
  EXPECT_TRUE(failed);
}

// A value item of about `size` bytes: one "any" field holding an array of short
// texts, the shape that made every piece of an unfinished item rescan it whole.
std::string LargeItemStream(std::size_t size) {
  std::string out;
  RecordEncoder e(&out);
  const auto id = e.Define("Blob", {{"Parts", FieldType::Of(K::kAny)}});
  e.BeginValue(id);
  auto& w = e.writer();
  w.Array(1);
  const std::size_t parts = size / 8;
  w.Array(parts);
  for (std::size_t i = 0; i < parts; ++i) w.Text("part" + std::to_string(i % 100));
  return out;
}

TEST(RecStream, ScansEachByteOnceWhateverThePieces) {
  const std::string s = LargeItemStream(64 * 1024);
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, s.size()}) {
    RecordDecoder d;
    std::size_t values = 0;
    for (std::size_t at = 0; at < s.size(); at += piece) {
      d.Feed(std::string_view(s).substr(at, piece));
      for (;;) {
        auto v = d.Next();
        ASSERT_TRUE(v) << v.error().message();
        if (!*v) break;
        EXPECT_EQ((**v).value["Parts"].size(), 64u * 1024 / 8);
        ++values;
      }
    }
    EXPECT_EQ(values, 1u) << piece;
    EXPECT_EQ(d.buffered(), 0u);
    // Each byte once, text bodies twice (the UTF-8 check), plus the few bytes of a
    // head that were seen again because a piece ended inside it. Rescanning the item
    // per piece would be about 2^31 bytes at one byte a piece.
    EXPECT_LE(d.scanned_bytes(), 2 * s.size() + 9 * (s.size() / piece + 1)) << piece;
  }
}

// [1, [plan]] for a type of one "any" field, the plan an array of `n` empty maps:
// one byte each on the wire, a node and a tree each once built.
std::string EmptyMapsItem(std::size_t n) {
  std::string out;
  CborWriter w(&out);
  w.Array(2);
  w.Uint(1);
  w.Array(1);
  w.Array(n);
  out.append(n, '\xa0');
  return out;
}

TEST(RecStream, CountsAnItemsValuesBeforeBuildingIt) {
  const std::string def = Cbor(json::array({-1, "A", json::array({json::array({"Plan", "any"})})}));
  // A million empty maps fit in 1 MiB; built, they took some 150 MiB.
  auto attack = DecodeRecords(def + EmptyMapsItem(1'000'000));
  ASSERT_FALSE(attack);
  EXPECT_EQ(attack.error().message(), "recstream: item holds too many values");
  EXPECT_EQ(attack.error().kind(), ErrorKind::kProtocol);

  // Three values of the item's own (the item, its 1, the record) beside the plan's.
  // Counted whatever the pieces, a head split between them included (a 256-element
  // array has a two-byte head); the chunks of an indefinite string are one value.
  // [1, [["xy" in two chunks, 1, 1, 1]]]: eight values (the definition has seven).
  const std::string chunked = "\x82\x01\x81\x84\x7f\x61x\x61y\xff\x01\x01\x01"s;
  struct Case {
    const char* what;
    std::string item;
    std::size_t max_values;
    bool ok;
  } cases[] = {
      {"at the limit", EmptyMapsItem(256), 260, true},
      {"one over", EmptyMapsItem(257), 260, false},
      {"string chunks are one value", chunked, 8, true},
      {"one over, with chunks", chunked, 7, false},
  };
  for (const Case& c : cases) {
    const std::string stream = def + c.item;
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, stream.size()}) {
      RecordDecoder d(CborLimits{.max_values = c.max_values});
      Result<std::optional<RecordValue>> v = std::optional<RecordValue>();
      bool got = false;
      for (std::size_t at = 0; at < stream.size() && v && !got; at += piece) {
        d.Feed(std::string_view(stream).substr(at, piece));
        v = d.Next();
        got = v && *v;
      }
      if (c.ok) {
        EXPECT_TRUE(got) << c.what << " " << piece << (v ? "" : v.error().message());
      } else {
        ASSERT_FALSE(v) << c.what << " " << piece;
        EXPECT_EQ(v.error().message(), "recstream: item holds too many values");
      }
    }
  }
}

TEST(RecStream, CapsTheMemoryTypeDefinitionsHold) {
  // Definitions of 8,000 one-letter fields each: 64 KiB on the wire apiece. A stream
  // of a thousand of them used to be held whole, about ten times its size.
  auto definition = [](std::int64_t id) {
    std::string out;
    CborWriter w(&out);
    w.Array(3);
    w.Int(-id);
    w.Text("Wide");
    w.Array(8000);
    for (int f = 0; f < 8000; ++f) {
      w.Array(2);
      w.Text("f");
      w.Text("uint");
    }
    return out;
  };
  RecordDecoder d;
  std::size_t fed = 0;
  Result<std::optional<RecordValue>> v = std::optional<RecordValue>();
  for (std::int64_t id = 1; id <= 1000 && v; ++id) {
    const std::string def = definition(id);
    d.Feed(def);
    fed += def.size();
    v = d.Next();
  }
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "recstream: type definitions take more than 4 MiB");
  EXPECT_EQ(v.error().kind(), ErrorKind::kProtocol);
  EXPECT_LT(fed, std::size_t{1} << 20);  // charged for what they hold, not what they cost to send

  // A realistic stream's definitions are far below the cap.
  auto ok = DecodeRecords(NestedStream());
  EXPECT_TRUE(ok);
}

// Smaller definition limits hold the same way (the fuzz target runs with them).
TEST(RecStream, DefinitionLimitsCanBeSmaller) {
  auto definition = [](std::int64_t id, int fields) {
    std::string out;
    CborWriter w(&out);
    w.Array(3);
    w.Int(-id);
    w.Text("T");
    w.Array(fields);
    for (int f = 0; f < fields; ++f) {
      w.Array(2);
      w.Text("f");
      w.Text("uint");
    }
    return out;
  };
  struct Case {
    std::string name;
    DefinitionLimits limits;
    int fields;  // per definition
    std::string error;
  };
  const Case cases[] = {
      {"a third type", {.max_types = 2}, 1, "recstream: too many type definitions"},
      {"bytes", {.max_bytes = 1000}, 4, "recstream: type definitions take more than 1000 bytes"},
      {"whole MiB",
       {.max_bytes = 1 << 20},
       4000,
       "recstream: type definitions take more than 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordDecoder d({}, c.limits);
    Result<std::optional<RecordValue>> v = std::optional<RecordValue>();
    for (std::int64_t id = 1; id <= 1000 && v; ++id) {
      d.Feed(definition(id, c.fields));
      v = d.Next();
    }
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.error);
  }
}

}  // namespace
}  // namespace qm::telemetry
