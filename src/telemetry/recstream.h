// The self-describing binary record stream: a CBOR sequence of type definitions
// and values, used by the aggregator's binary protocol (one datagram = one stream)
// and by the sniffer link (one connection = one stream). docs/aggregator-protocols.md
// describes the bytes.
//
//   type definition: [-id, name, [[fieldName, fieldType], ...]]
//   value:           [id, record] or [["list", id], [record, ...]]
//   field types:     "uint" "int" "float" "text" "bytes" "bool" "any", a record id
//                    (the record or null), ["list", T] (an array of T or null)
//   record:          an array of the field values in definition order
//
// RecordEncoder writes a stream into a caller-owned buffer without allocating beyond its
// growth. RecordDecoder is I/O-free: it is fed bytes and hands out complete values, with
// records turned into JSON objects keyed by field name, so readers match fields by
// name, skip unknown ones and leave missing ones at zero. Neither is thread-safe;
// use one per stream.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "telemetry/cbor.h"

namespace qm::telemetry {

struct FieldType {
  enum class Kind : std::uint8_t {
    kUint,
    kInt,
    kFloat,
    kText,
    kBytes,
    kBool,
    kAny,
    kRecord,
    kList
  };
  Kind kind = Kind::kAny;
  std::uint64_t record = 0;               // kRecord: the record type's id
  std::shared_ptr<const FieldType> elem;  // kList: the element type

  static FieldType Of(Kind k) { return FieldType{k, 0, nullptr}; }
  static FieldType Record(std::uint64_t id) { return FieldType{Kind::kRecord, id, nullptr}; }
  static FieldType List(FieldType elem) {
    return FieldType{Kind::kList, 0, std::make_shared<const FieldType>(std::move(elem))};
  }
};

struct Field {
  std::string name;
  FieldType type;
};

struct RecordType {
  std::string name;
  std::vector<Field> fields;
};

class RecordEncoder {
 public:
  // Appends to *out, which the caller owns and may clear between streams.
  explicit RecordEncoder(std::string* out) : out_(out), w_(out) {}

  // Starts a new stream on the same buffer: ids count from 1 again.
  void Reset() { next_id_ = 1; }
  // Writes the definition of a record type and returns its id.
  std::uint64_t Define(std::string_view name, const std::vector<Field>& fields);
  // Starts the value item of one record of type `id`; the caller then writes the
  // record with writer(): Array(field count) and each field value in order.
  void BeginValue(std::uint64_t id);
  // Starts a value item holding `n` records of type `id`; the caller writes them.
  void BeginListValue(std::uint64_t id, std::uint64_t n);
  telemetry::CborWriter& writer() { return w_; }

 private:
  void WriteFieldType(const FieldType& t);
  std::string* out_;
  telemetry::CborWriter w_;
  std::uint64_t next_id_ = 1;
};

// One decoded value item.
struct RecordValue {
  std::string type_name;  // the record type's name
  bool list = false;      // a list of records rather than one
  // One record: a JSON object of field name to value (uint and int as JSON
  // integers, float as double, bytes as JSON binary, a nested record as an object
  // or null, a list as an array or null). A list: an array of such objects.
  nlohmann::json value;
};

// How much one stream's type definitions may hold; more is a peer gone wrong, not
// a schema. The definitions live as long as the stream.
struct DefinitionLimits {
  std::size_t max_types = 1024;
  std::size_t max_bytes = 4 << 20;  // memory the definitions hold, as charged
};

class RecordDecoder {
 public:
  explicit RecordDecoder(telemetry::CborLimits limits = {}, DefinitionLimits definitions = {})
      : limits_(limits), definition_limits_(definitions) {}

  void Feed(std::string_view bytes) { buf_.append(bytes); }
  // The next value item, nullopt when more bytes are needed. Type definitions are
  // taken in on the way. Errors end the stream: every later call returns the same
  // error. Errors: malformed CBOR, an item over the size limit or nested too
  // deeply, a definition or value of the wrong shape, an undefined type id, a
  // record with more or fewer values than its definition, a value that does not
  // fit its declared type, more type definitions than allowed or holding more than
  // allowed in all (4 MiB by default: "type definitions take more than 4 MiB").
  Result<std::optional<RecordValue>> Next();
  // Bytes fed but not yet consumed (part of an unfinished item).
  std::size_t buffered() const { return buf_.size() - pos_; }
  // Whether type `name` has been defined on this stream.
  bool Defines(std::string_view name) const;
  // Bytes the item scanner has examined so far: about the bytes fed, however they
  // were split. For tests and benchmarks.
  std::uint64_t scanned_bytes() const { return scanner_.examined(); }

 private:
  Status Define(const nlohmann::json& item, std::size_t encoded_size);
  Result<RecordValue> Convert(const nlohmann::json& item) const;
  Result<nlohmann::json> Check(const FieldType& t, const nlohmann::json& v) const;
  Result<nlohmann::json> CheckRecord(std::uint64_t id, const nlohmann::json& v) const;
  Result<FieldType> ParseFieldType(const nlohmann::json& t, std::uint64_t defining) const;

  telemetry::CborLimits limits_;
  DefinitionLimits definition_limits_;
  std::string buf_;
  std::size_t pos_ = 0;
  telemetry::CborItemScanner scanner_;
  std::optional<Error> error_;
  std::map<std::uint64_t, RecordType> types_;
  std::size_t definition_bytes_ = 0;  // memory the definitions hold, as charged
};

// Decodes a whole stream held in one buffer (a datagram): every value item in
// order. Bytes left over that do not form a whole item are an error.
Result<std::vector<RecordValue>> DecodeRecords(std::string_view stream,
                                               telemetry::CborLimits limits = {});

// Field readers for decoded records. An absent or null field leaves *out as it
// was; a field of another kind than asked for is an error.
Status ReadField(const nlohmann::json& record, std::string_view name, std::uint64_t* out);
Status ReadField(const nlohmann::json& record, std::string_view name, std::int64_t* out);
Status ReadField(const nlohmann::json& record, std::string_view name, double* out);
Status ReadField(const nlohmann::json& record, std::string_view name, bool* out);
// Text, or bytes taken as they are.
Status ReadField(const nlohmann::json& record, std::string_view name, std::string* out);

}  // namespace qm::telemetry
