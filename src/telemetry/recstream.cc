/*
 * Writes typed records as a stream of CBOR items and reads them back as JSON. A definition [-id,
 * name, fields] declares a type, and a value [id, values] or [["list", id], records] refers to it,
 * so a definition must come before its values. Next takes whole items from the buffer and passes
 * definitions to Define, which fills types_, and values to Convert, which checks them against
 * types_ recursively. ReadField then copies single fields out of a decoded record.
 */
#include "telemetry/recstream.h"

#include <limits>

#include "base/format.h"

namespace qm::telemetry {

using json = nlohmann::json;

namespace {

// What one field and one list level cost in memory beyond their encoded bytes.
constexpr std::size_t kFieldCost = sizeof(Field) + 16;
constexpr std::size_t kListLevelCost = sizeof(FieldType) + 32;

// Indexed by FieldType::Kind: WriteFieldType casts a kind to an index and ParseFieldType casts the
// index back. The order must follow the enum, and a further name also needs the loop bound of 7
// raised.
constexpr const char* kKindNames[] = {"uint", "int", "float", "text", "bytes", "bool", "any"};

Error Bad(std::string message) { return Error(std::move(message), ErrorKind::kProtocol); }

Status DefinitionsTooLarge(std::size_t limit) {
  // Whole mebibytes print as such: 3145728 gives "3 MiB", 1000 gives "1000 bytes".
  const std::string size =
      limit % (1 << 20) == 0 ? fmt::format("{} MiB", limit >> 20) : fmt::format("{} bytes", limit);
  return Fail(Bad("recstream: type definitions take more than " + size));
}

}  // namespace

void RecordEncoder::WriteFieldType(const FieldType& t) {
  switch (t.kind) {
    case FieldType::Kind::kRecord:
      w_.Uint(t.record);
      return;
    case FieldType::Kind::kList:
      w_.Array(2);
      w_.Text("list");
      // A list without an element type is written as a list of the default FieldType, because the
      // array head has already promised two items.
      WriteFieldType(t.elem ? *t.elem : FieldType{});
      return;
    default:
      w_.Text(kKindNames[static_cast<int>(t.kind)]);
  }
}

// The minus sign is what marks a definition, so ids must start above 0: a 0 would be read as a
// value's type id. With id 1, a type P with one uint field n becomes [-1, "P", [["n", "uint"]]].
std::uint64_t RecordEncoder::Define(std::string_view name, const std::vector<Field>& fields) {
  const std::uint64_t id = next_id_++;
  w_.Array(3);
  w_.Int(-static_cast<std::int64_t>(id));
  w_.Text(name);
  w_.Array(fields.size());
  for (const Field& f : fields) {
    w_.Array(2);
    w_.Text(f.name);
    WriteFieldType(f.type);
  }
  return id;
}

// Writes only the opening; the caller must follow it with one array holding a value for each
// field, in the order of the definition.
void RecordEncoder::BeginValue(std::uint64_t id) {
  w_.Array(2);
  w_.Uint(id);
}

// The caller must follow this with exactly n records, each an array of field values or null.
void RecordEncoder::BeginListValue(std::uint64_t id, std::uint64_t n) {
  w_.Array(2);
  w_.Array(2);
  w_.Text("list");
  w_.Uint(id);
  w_.Array(n);
}

Result<std::optional<RecordValue>> RecordDecoder::Next() {
  while (!error_) {
    if (buffered() == 0) return std::optional<RecordValue>();
    const std::string_view rest = std::string_view(buf_).substr(pos_);
    // The scanner resumes inside an unfinished item, so an item that arrives in
    // small pieces is scanned once, not once per piece.
    telemetry::CborReadOutcome r = telemetry::ReadCborItem(rest, limits_, &scanner_);
    if (r.state == telemetry::CborReadOutcome::State::kNeedMore) {
      // pos_ stays at the item's start, because the scanner must be given the same item from its
      // first byte again.
      return std::optional<RecordValue>();
    }
    if (r.state == telemetry::CborReadOutcome::State::kError) {
      error_ = r.error;
      break;
    }
    pos_ += r.used;
    // Drop consumed bytes once they dominate the buffer, so a long-lived link
    // keeps a buffer the size of its largest item.
    if (pos_ > 4096 && pos_ * 2 > buf_.size()) {
      // Fewer bytes remain than are dropped, so the total cost of moving them stays linear in the
      // stream. `rest` dangles from here on, but r.value owns its data.
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    const json& item = r.value;
    if (!item.is_array() || item.empty() || !(item[0].is_number_integer() || item[0].is_array())) {
      error_ = Bad("recstream: item is not a definition or a value");
      break;
    }
    // is_number_integer also holds for unsigned numbers, hence the extra tests. A first element of
    // -5 is a definition, while 5 and ["list", 5] introduce values.
    if (item[0].is_number_integer() && !item[0].is_number_unsigned() &&
        item[0].get<std::int64_t>() < 0) {
      // After a failure, `continue` ends the loop through its condition, and the stored error is
      // returned on this call and on later ones.
      if (Status s = Define(item, r.used); !s) error_ = s.error();
      continue;
    }
    Result<RecordValue> v = Convert(item);
    if (!v) {
      error_ = v.error();
      break;
    }
    return std::optional<RecordValue>(std::move(*v));
  }
  return tl::unexpected<Error>(*error_);
}

// The table is keyed by id, so this is a linear search; several ids may share one name.
bool RecordDecoder::Defines(std::string_view name) const {
  for (const auto& [id, t] : types_) {
    if (t.name == name) return true;
  }
  return false;
}

Result<FieldType> RecordDecoder::ParseFieldType(const json& t, std::uint64_t defining) const {
  if (t.is_string()) {
    const std::string& s = t.get_ref<const std::string&>();
    for (int k = 0; k < 7; ++k) {
      if (s == kKindNames[k]) return FieldType::Of(static_cast<FieldType::Kind>(k));
    }
    return Fail(Bad("recstream: unknown field type " + Quote(s)));
  }
  if (t.is_number_unsigned()) {
    const auto id = t.get<std::uint64_t>();
    // A type may refer to itself although it is not in types_ yet, which allows trees and chains.
    // Other ids must be defined already, so there are no forward references.
    if (id != defining && !types_.count(id)) {
      return Fail(Bad(fmt::format("recstream: undefined type id {}", id)));
    }
    return FieldType::Record(id);
  }
  if (t.is_array() && t.size() == 2 && t[0] == "list") {
    Result<FieldType> elem = ParseFieldType(t[1], defining);
    if (!elem) return elem;
    return FieldType::List(std::move(*elem));
  }
  return Fail(Bad("recstream: malformed field type"));
}

// Heap bytes held by a parsed field type beyond the Field itself.
std::size_t HeldBytes(const FieldType& t) {
  return t.kind == FieldType::Kind::kList && t.elem ? kListLevelCost + HeldBytes(*t.elem) : 0;
}

Status RecordDecoder::Define(const json& item, std::size_t encoded_size) {
  const std::int64_t neg = item[0].get<std::int64_t>();
  // The smallest int64 has no positive counterpart, so negating it below would overflow.
  if (neg == std::numeric_limits<std::int64_t>::min() || item.size() != 3 || !item[1].is_string() ||
      !item[2].is_array()) {
    return Fail(Bad("recstream: malformed type definition"));
  }
  const auto id = static_cast<std::uint64_t>(-neg);
  if (types_.count(id)) return Fail(Bad(fmt::format("recstream: type id {} defined twice", id)));
  if (types_.size() >= definition_limits_.max_types) {
    return Fail(Bad("recstream: too many type definitions"));
  }
  // Charged at what it will hold: its encoded text plus the bookkeeping per field.
  std::size_t cost = sizeof(RecordType) + encoded_size + item[2].size() * kFieldCost;
  // Subtracting keeps the comparison from overflowing, and works because definition_bytes_ never
  // passes the limit. This first check comes before the reserve, so an oversized field list is
  // refused before memory is set aside for it.
  if (cost > definition_limits_.max_bytes - definition_bytes_) {
    return DefinitionsTooLarge(definition_limits_.max_bytes);
  }
  RecordType rt;
  rt.name = item[1].get<std::string>();
  rt.fields.reserve(item[2].size());
  for (const json& f : item[2]) {
    if (!f.is_array() || f.size() != 2 || !f[0].is_string()) {
      return Fail(Bad("recstream: malformed field definition"));
    }
    Result<FieldType> t = ParseFieldType(f[1], id);
    if (!t) return Fail(t.error());
    cost += HeldBytes(*t);
    rt.fields.push_back(Field{f[0].get<std::string>(), std::move(*t)});
  }
  // Checked again because list levels were added to the cost while parsing.
  if (cost > definition_limits_.max_bytes - definition_bytes_) {
    return DefinitionsTooLarge(definition_limits_.max_bytes);
  }
  // State changes only here, after the last check, so a refused definition leaves the table and
  // the total as they were.
  definition_bytes_ += cost;
  types_.emplace(id, std::move(rt));
  return Ok();
}

Result<json> RecordDecoder::Check(const FieldType& t, const json& v) const {
  using K = FieldType::Kind;
  switch (t.kind) {
    case K::kUint:
      if (v.is_number_unsigned()) return v;
      break;
    case K::kInt:
      if (v.is_number_integer() && !v.is_number_unsigned()) return v;
      if (v.is_number_unsigned() &&
          v.get<std::uint64_t>() <=
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        // A non-negative integer arrives unsigned and is made signed here, so 5 and -5 come out as
        // the same JSON kind. 2^63 and above are refused.
        return json(v.get<std::int64_t>());
      }
      break;
    case K::kFloat:
      // Encoders that shorten whole floats to integers are tolerated.
      if (v.is_number()) return json(v.get<double>());
      break;
    case K::kText:
      if (v.is_string()) return v;
      break;
    case K::kBytes:
      if (v.is_binary()) return v;
      break;
    case K::kBool:
      if (v.is_boolean()) return v;
      break;
    case K::kAny:
      return v;
    case K::kRecord:
      // Records and lists may be null inside a value; of the other kinds only kAny lets null
      // through.
      if (v.is_null()) return v;
      return CheckRecord(t.record, v);
    case K::kList: {
      if (v.is_null()) return v;
      if (!v.is_array()) break;
      // Starting from an explicit array keeps an empty list a list, not null.
      json out = json::array();
      for (const json& e : v) {
        Result<json> c = Check(*t.elem, e);
        if (!c) return c;
        out.push_back(std::move(*c));
      }
      return out;
    }
  }
  return Fail(Bad("recstream: value does not fit its declared type"));
}

// Turns positional values into named ones: with fields n and s, [3, "x"] becomes {"n": 3, "s":
// "x"}. The count must match exactly, so a missing or extra value is an error.
Result<json> RecordDecoder::CheckRecord(std::uint64_t id, const json& v) const {
  auto it = types_.find(id);
  if (it == types_.end()) return Fail(Bad(fmt::format("recstream: undefined type id {}", id)));
  const RecordType& rt = it->second;
  if (!v.is_array()) return Fail(Bad("recstream: value does not fit its declared type"));
  if (v.size() != rt.fields.size()) {
    return Fail(Bad(fmt::format("recstream: {} record has {} values for {} fields", rt.name,
                                v.size(), rt.fields.size())));
  }
  json out = json::object();
  for (std::size_t i = 0; i < rt.fields.size(); ++i) {
    Result<json> c = Check(rt.fields[i].type, v[i]);
    if (!c) return c;
    out[rt.fields[i].name] = std::move(*c);
  }
  return out;
}

Result<RecordValue> RecordDecoder::Convert(const json& item) const {
  if (item.size() != 2) return Fail(Bad("recstream: malformed value item"));
  const json& te = item[0];
  RecordValue out;
  std::uint64_t id = 0;
  if (te.is_number_unsigned()) {
    id = te.get<std::uint64_t>();
  } else if (te.is_array() && te.size() == 2 && te[0] == "list" && te[1].is_number_unsigned()) {
    id = te[1].get<std::uint64_t>();
    out.list = true;
  } else {
    return Fail(Bad("recstream: malformed value item"));
  }
  auto it = types_.find(id);
  if (it == types_.end()) return Fail(Bad(fmt::format("recstream: undefined type id {}", id)));
  out.type_name = it->second.name;
  // A single record goes straight to CheckRecord, which refuses null, whereas a list goes through
  // Check, so the list itself or an element of it may be null.
  Result<json> v =
      out.list ? Check(FieldType::List(FieldType::Record(id)), item[1]) : CheckRecord(id, item[1]);
  if (!v) return Fail(v.error());
  out.value = std::move(*v);
  return out;
}

// All or nothing: an error anywhere discards the records decoded before it. A stream of
// definitions alone gives an empty vector.
Result<std::vector<RecordValue>> DecodeRecords(std::string_view stream,
                                               telemetry::CborLimits limits) {
  RecordDecoder d(limits);
  d.Feed(stream);
  std::vector<RecordValue> out;
  for (;;) {
    Result<std::optional<RecordValue>> v = d.Next();
    if (!v) return Fail(v.error());
    if (!*v) break;
    out.push_back(std::move(**v));
  }
  // Next gives the same empty result for a drained buffer and a cut-off item; the bytes left over
  // tell them apart.
  if (d.buffered() > 0) return Fail(Bad("recstream: stream ends inside an item"));
  return out;
}

namespace {

// Absent and null look the same to the callers. The pointer leads into `record` and is valid only
// while that lives unchanged.
const json* Find(const json& record, std::string_view name) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(name);
  if (it == record.end() || it->is_null()) return nullptr;
  return &*it;
}

Error Mismatch(std::string_view name, const char* want) {
  return Bad(fmt::format("recstream: field {} is not {}", name, want));
}

}  // namespace

Status ReadField(const json& record, std::string_view name, std::uint64_t* out) {
  const json* v = Find(record, name);
  // A missing field is no error and leaves *out alone, so the caller's preset value acts as the
  // default; the other overloads do the same.
  if (!v) return Ok();
  if (v->is_number_unsigned()) {
    *out = v->get<std::uint64_t>();
    return Ok();
  }
  // Check stores int fields as signed numbers, so a signed 5 is accepted here while -1 is a
  // mismatch.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    *out = static_cast<std::uint64_t>(v->get<std::int64_t>());
    return Ok();
  }
  return Fail(Mismatch(name, "an unsigned integer"));
}

Status ReadField(const json& record, std::string_view name, std::int64_t* out) {
  const json* v = Find(record, name);
  if (!v) return Ok();
  // Values above the int64 maximum are refused instead of wrapping to negative ones.
  if (v->is_number_integer() &&
      (!v->is_number_unsigned() ||
       v->get<std::uint64_t>() <=
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    *out = v->get<std::int64_t>();
    return Ok();
  }
  return Fail(Mismatch(name, "an integer"));
}

Status ReadField(const json& record, std::string_view name, double* out) {
  const json* v = Find(record, name);
  if (!v) return Ok();
  // Integers are accepted too, but those beyond 2^53 may be rounded.
  if (!v->is_number()) return Fail(Mismatch(name, "a number"));
  *out = v->get<double>();
  return Ok();
}

Status ReadField(const json& record, std::string_view name, bool* out) {
  const json* v = Find(record, name);
  if (!v) return Ok();
  if (!v->is_boolean()) return Fail(Mismatch(name, "a bool"));
  *out = v->get<bool>();
  return Ok();
}

Status ReadField(const json& record, std::string_view name, std::string* out) {
  const json* v = Find(record, name);
  if (!v) return Ok();
  if (v->is_string()) {
    *out = v->get<std::string>();
  } else if (v->is_binary()) {
    // Byte strings are copied unchanged, so the result need not be valid UTF-8.
    out->assign(v->get_binary().begin(), v->get_binary().end());
  } else {
    return Fail(Mismatch(name, "text"));
  }
  return Ok();
}

}  // namespace qm::telemetry
