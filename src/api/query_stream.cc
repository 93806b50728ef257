/*
 * Turns decoded telemetry records into QuerySample values and writes samples back out as such
 * records. On the way in, QuerySamplesOf checks the type name, measures each record against a size
 * limit and only then lets SampleOf copy it field by field. On the way out, the QuerySampleWriter
 * constructor defines the record types, and Write then sends values by position in exactly the
 * defined order. Both directions share the names in kSampleFields, which differ from the JSON keys
 * of the service, such as "Database" against "db".
 */
#include "api/query_stream.h"

#include <limits>

#include "base/format.h"

namespace qm::api {
namespace {

using json = nlohmann::json;
using telemetry::FieldType;
using K = FieldType::Kind;

// Reads `name` into a narrower unsigned field.
Status ReadU32(const json& r, std::string_view name, std::uint32_t* out) {
  // Starts from the current value, so the field keeps it if ReadField succeeds without storing
  // anything.
  std::uint64_t v = *out;
  if (auto st = telemetry::ReadField(r, name, &v); !st) return st;
  // 4294967295 still fits; 4294967296 is a protocol error and leaves *out unchanged.
  if (v > std::numeric_limits<std::uint32_t>::max()) {
    return Fail(fmt::format("recstream: field {} out of range", name), ErrorKind::kProtocol);
  }
  *out = static_cast<std::uint32_t>(v);
  return Ok();
}

// Reads through a double and narrows it; *out is written only after a successful read.
Status ReadF32(const json& r, std::string_view name, float* out) {
  double v = *out;
  if (auto st = telemetry::ReadField(r, name, &v); !st) return st;
  *out = static_cast<float>(v);
  return Ok();
}

// Runs the readers in order and stops at the first error.
template <class... Reads>
Status All(Reads&&... reads) {
  // The comma fold runs left to right, and once st holds an error the remaining readers are not
  // called. The trailing 0 only gives both branches of the conditional the same type.
  Status st = Ok();
  ((st ? (st = reads(), 0) : 0), ...);
  return st;
}

// Fails as a whole on the first field that cannot be read, so a caller never gets a half-filled
// plan row.
Result<Explain> ExplainOf(const json& r) {
  using telemetry::ReadField;
  Explain e;
  Status st = All([&] { return ReadField(r, "Id", &e.Id); },
                  [&] { return ReadField(r, "SelectType", &e.SelectType); },
                  [&] { return ReadField(r, "Table", &e.Table); },
                  [&] { return ReadField(r, "Partitions", &e.Partitions); },
                  [&] { return ReadField(r, "Type", &e.Type); },
                  [&] { return ReadField(r, "PossibleKeys", &e.PossibleKeys); },
                  [&] { return ReadField(r, "Key", &e.Key); },
                  [&] { return ReadField(r, "KeyLen", &e.KeyLen); },
                  [&] { return ReadField(r, "Ref", &e.Ref); },
                  [&] { return ReadField(r, "Rows", &e.Rows); },
                  [&] { return ReadF32(r, "Filtered", &e.Filtered); },
                  [&] { return ReadField(r, "Extra", &e.Extra); });
  if (!st) return Fail(st.error());
  return e;
}

// Reads the scalar fields first, then the nested ones. A nested field that is absent or of another
// JSON kind is passed over and stays without a value, but an error inside one that is taken fails
// the whole sample.
Result<QuerySample> SampleOf(const json& r) {
  using telemetry::ReadField;
  QuerySample s;
  Status st =
      All([&] { return ReadField(r, "Query", &s.Query); },
          [&] { return ReadField(r, "Database", &s.Database); },
          [&] { return ReadField(r, "User", &s.User); },
          [&] { return ReadField(r, "Origin", &s.Origin); },
          [&] { return ReadField(r, "Host", &s.Host); }, [&] { return ReadU32(r, "Ts", &s.Ts); },
          [&] { return ReadField(r, "Latency", &s.Latency); },
          [&] { return ReadField(r, "Text", &s.Text); },
          [&] { return ReadField(r, "Truncated", &s.Truncated); },
          [&] { return ReadField(r, "SampleError", &s.SampleError); },
          [&] { return ReadU32(r, "SampleWarnings", &s.SampleWarnings); },
          [&] { return ReadField(r, "ConnectionId", &s.ConnectionId); });
  if (!st) return Fail(st.error());
  if (auto it = r.find("Explain"); it != r.end() && it->is_object()) {
    auto e = ExplainOf(*it);
    if (!e) return Fail(e.error());
    s.Explain = std::move(*e);
  }
  if (auto it = r.find("Plan"); it != r.end() && !it->is_null()) {
    // Plan is an ordered_json and the record a plain json, so the value crosses over as text. The
    // plain type keeps object members sorted by key, and that is the order the plan ends up with.
    s.Plan = Json::parse(it->dump());
  }
  if (auto it = r.find("Warnings"); it != r.end() && it->is_array()) {
    // Creates the list even when the array is empty, which keeps "no warnings" ([] in the
    // service's JSON) apart from "no list" (null).
    s.Warnings.emplace();
    for (const json& w : *it) {
      QueryWarning qw;
      // An element that is not an object still adds a default QueryWarning, so the list keeps its
      // length and positions.
      if (w.is_object()) {
        st = All([&] { return ReadField(w, "Level", &qw.Level); },
                 [&] { return ReadField(w, "Code", &qw.Code); },
                 [&] { return ReadField(w, "Message", &qw.Message); });
        if (!st) return Fail(st.error());
      }
      s.Warnings->push_back(std::move(qw));
    }
  }
  if (auto it = r.find("ExplainError"); it != r.end() && it->is_object()) {
    ExplainError ee;
    st = All([&] { return ReadField(*it, "Code", &ee.Code); },
             [&] { return ReadField(*it, "Message", &ee.Message); });
    if (!st) return Fail(st.error());
    s.ExplainError = std::move(ee);
  }
  return s;
}

// QuerySample's fields in order, with the names readers match.
const std::vector<std::string> kSampleFields = {
    "Query",   "Database", "User",         "Origin",      "Host",           "Ts",
    "Latency", "Text",     "Truncated",    "SampleError", "SampleWarnings", "Explain",
    "Plan",    "Warnings", "ExplainError", "ConnectionId"};

// Flat charge for each JSON value, nested ones included, so many tiny values add up: an array of
// 1,000 numbers counts 64 + 1,000 * 64 = 64,064.
constexpr std::size_t kValueBytes = 64;

// What a JSON value holds as HeldBytes counts it, for the decoded record and for
// the plan a sample keeps alike.
template <class J>
std::size_t JsonBytes(const J& v) {
  // Adds the contents to the flat charge and recurses into members and elements. For {"a":"xyz"}
  // that is 64 for the object, 1 for the key and 64 + 3 for the string, 132 in all.
  std::size_t n = kValueBytes;
  if (v.is_string()) n += v.template get_ref<const std::string&>().size();
  if (v.is_binary()) n += v.get_binary().size();
  if (v.is_object()) {
    for (const auto& [key, e] : v.items()) n += key.size() + JsonBytes(e);
  } else if (v.is_array()) {
    for (const J& e : v) n += JsonBytes(e);
  }
  return n;
}

// What the sample read from record `r` would hold: its known fields only, since
// unknown ones are skipped.
std::size_t RecordBytes(const json& r) {
  // The fixed part of a sample counts even for a record with no known fields. Names are filtered
  // at the top level only; inside a known field JsonBytes counts everything.
  std::size_t n = sizeof(QuerySample);
  if (!r.is_object()) return n;
  for (const std::string& name : kSampleFields) {
    if (auto it = r.find(name); it != r.end()) n += JsonBytes(*it);
  }
  return n;
}

}  // namespace

// Explain and ExplainError sit inside the sample, so sizeof already covers them and only their
// string lengths are added. Warnings live in a separate list, so each adds its own sizeof as well.
// Lengths are counted, not capacities: a 4-byte Database and a 100-byte Text add 104.
std::size_t HeldBytes(const QuerySample& s) {
  std::size_t n = sizeof(QuerySample) + s.Database.size() + s.User.size() + s.Origin.size() +
                  s.Text.size() + s.SampleError.size() + s.ConnectionId.size();
  if (s.Explain) {
    const Explain& e = *s.Explain;
    n += e.SelectType.size() + e.Table.size() + e.Partitions.size() + e.Type.size() +
         e.PossibleKeys.size() + e.Key.size() + e.Ref.size() + e.Extra.size();
  }
  if (s.Plan) n += JsonBytes(*s.Plan);
  if (s.Warnings) {
    for (const QueryWarning& w : *s.Warnings) {
      n += sizeof(QueryWarning) + w.Level.size() + w.Message.size();
    }
  }
  if (s.ExplainError) n += s.ExplainError->Message.size();
  return n;
}

// A value of another type gives an empty result, not an error. A record that cannot be read fails
// the call and drops the samples gathered so far, whereas one over the size limit is only counted:
// a list of three with a large second record gives two samples and oversized at 1.
Result<DecodedSamples> QuerySamplesOf(const telemetry::RecordValue& value) {
  DecodedSamples out;
  if (value.type_name != "QuerySample") return out;
  auto add = [&](const json& r) -> Status {
    // Measured before anything is copied out of the record.
    if (RecordBytes(r) > kMaxSampleBytes) {
      ++out.oversized;
      return Ok();
    }
    auto s = SampleOf(r);
    if (!s) return Fail(s.error());
    out.samples.push_back(std::move(*s));
    return Ok();
  };
  // Without the list flag the value is itself the single record.
  if (!value.list) {
    if (auto st = add(value.value); !st) return Fail(st.error());
    return out;
  }
  for (const json& r : value.value) {
    if (auto st = add(r); !st) return Fail(st.error());
  }
  return out;
}

// Defines the nested types first, because the sample's definition refers to them by the ids that
// Define returns. The field order given here is a contract with Write and WriteField, which send
// values without names.
QuerySampleWriter::QuerySampleWriter(std::string* out, Options options)
    : enc_(out), options_(options) {
  explain_id_ = enc_.Define("Explain", {{"Id", FieldType::Of(K::kInt)},
                                        {"SelectType", FieldType::Of(K::kText)},
                                        {"Table", FieldType::Of(K::kText)},
                                        {"Partitions", FieldType::Of(K::kText)},
                                        {"Type", FieldType::Of(K::kText)},
                                        {"PossibleKeys", FieldType::Of(K::kText)},
                                        {"Key", FieldType::Of(K::kText)},
                                        {"KeyLen", FieldType::Of(K::kInt)},
                                        {"Ref", FieldType::Of(K::kText)},
                                        {"Rows", FieldType::Of(K::kInt)},
                                        {"Filtered", FieldType::Of(K::kFloat)},
                                        {"Extra", FieldType::Of(K::kText)}});
  error_id_ = enc_.Define("ExplainError",
                          {{"Code", FieldType::Of(K::kInt)}, {"Message", FieldType::Of(K::kText)}});
  warning_id_ = enc_.Define("QueryWarning", {{"Level", FieldType::Of(K::kText)},
                                             {"Code", FieldType::Of(K::kInt)},
                                             {"Message", FieldType::Of(K::kText)}});
  // Parallel to kSampleFields: entry i is the type of name i, so a field added, removed or moved
  // there needs the same change here.
  const std::vector<FieldType> types = {
      FieldType::Of(K::kUint),      FieldType::Of(K::kText),
      FieldType::Of(K::kText),      FieldType::Of(K::kText),
      FieldType::Of(K::kUint),      FieldType::Of(K::kUint),
      FieldType::Of(K::kFloat),     FieldType::Of(K::kBytes),
      FieldType::Of(K::kBool),      FieldType::Of(K::kText),
      FieldType::Of(K::kUint),      FieldType::Record(explain_id_),
      FieldType::Of(K::kAny),       FieldType::List(FieldType::Record(warning_id_)),
      FieldType::Record(error_id_), FieldType::Of(K::kText)};
  std::vector<telemetry::Field> fields;
  for (std::size_t i = 0; i < kSampleFields.size(); ++i) {
    const std::string& name = kSampleFields[i];
    // Skipping a name does not shift i, so types[i] still matches. Ts has to remain in the sparse
    // set, as the extra fields are placed in front of it.
    if (options_.Sparse && name != "Query" && name != "Ts" && name != "Text") continue;
    if (options_.UnknownFields && name == "Ts") {
      // Fields a newer sniffer might send, in the middle of the known ones.
      fields.push_back({"Fingerprint", FieldType::Of(K::kText)});
      fields.push_back({"Histogram", FieldType::List(FieldType::Of(K::kFloat))});
    }
    fields.push_back({name, types[i]});
    // fields_ keeps only the sample's own names that were defined; Write adds the extra values
    // itself.
    fields_.push_back(name);
  }
  if (options_.UnknownFields) fields.push_back({"Attributes", FieldType::Of(K::kAny)});
  sample_id_ = enc_.Define("QuerySample", fields);
}

void QuerySampleWriter::Write(const QuerySample& s) {
  auto& w = enc_.writer();
  enc_.BeginValue(sample_id_);
  // The count has to equal the number of defined fields: 16 for a full sample or 3 for a sparse
  // one, plus Fingerprint, Histogram and Attributes when unknown fields are on, giving 19 or 6.
  w.Array(fields_.size() + (options_.UnknownFields ? 3 : 0));
  for (const std::string& name : fields_) {
    // Sends Fingerprint and the two-element Histogram just before Ts, where the constructor
    // defined them.
    if (options_.UnknownFields && name == "Ts") {
      w.Text("fp-" + std::to_string(s.Query));
      w.Array(2);
      w.Float64(0.5);
      w.Float64(1.5);
    }
    WriteField(name, s);
  }
  // Attributes was defined last, so its value has to close the record.
  if (options_.UnknownFields) telemetry::WriteJson(w, json{{"source", "stand-in"}});
}

// Writes one value for a name from kSampleFields. A name with no branch here would write nothing
// and leave the array shorter than Write announced.
void QuerySampleWriter::WriteField(const std::string& name, const QuerySample& s) {
  auto& w = enc_.writer();
  if (name == "Query") return w.Uint(s.Query);
  if (name == "Database") return w.Text(s.Database);
  if (name == "User") return w.Text(s.User);
  if (name == "Origin") return w.Text(s.Origin);
  if (name == "Host") return w.Uint(s.Host);
  if (name == "Ts") return w.Uint(s.Ts);
  if (name == "Latency") return w.Float64(s.Latency);
  if (name == "Text") return w.Bytes(s.Text);
  if (name == "Truncated") return w.Bool(s.Truncated);
  if (name == "SampleError") return w.Text(s.SampleError);
  if (name == "SampleWarnings") return w.Uint(s.SampleWarnings);
  if (name == "Explain") {
    // An absent value still takes its position as a null; leaving it out would shift the fields
    // after it.
    if (!s.Explain) return w.Null();
    const Explain& e = *s.Explain;
    // Twelve values in the order of the "Explain" definition; the two have to change together.
    w.Array(12);
    w.Int(e.Id);
    w.Text(e.SelectType);
    w.Text(e.Table);
    w.Text(e.Partitions);
    w.Text(e.Type);
    w.Text(e.PossibleKeys);
    w.Text(e.Key);
    w.Int(e.KeyLen);
    w.Text(e.Ref);
    w.Int(e.Rows);
    w.Float64(e.Filtered);
    return w.Text(e.Extra);
  }
  if (name == "Plan") {
    if (!s.Plan) return w.Null();
    // The reverse of the step in SampleOf: the ordered plan is passed through text to get the
    // plain json type.
    return telemetry::WriteJson(w, json::parse(s.Plan->dump()));
  }
  if (name == "Warnings") {
    // Null stands for no list and an array of size 0 for an empty one, the same distinction
    // SampleOf makes.
    if (!s.Warnings) return w.Null();
    w.Array(s.Warnings->size());
    for (const QueryWarning& qw : *s.Warnings) {
      // Level, Code, Message, as in the "QueryWarning" definition.
      w.Array(3);
      w.Text(qw.Level);
      w.Int(qw.Code);
      w.Text(qw.Message);
    }
    return;
  }
  if (name == "ExplainError") {
    if (!s.ExplainError) return w.Null();
    w.Array(2);
    w.Int(s.ExplainError->Code);
    return w.Text(s.ExplainError->Message);
  }
  if (name == "ConnectionId") return w.Text(s.ConnectionId);
}

}  // namespace qm::api
