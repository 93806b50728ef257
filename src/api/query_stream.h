// The query-sample stream: how query samples (query_records.h) travel in the
// record stream (telemetry/recstream.h) from the sibling sniffer to this agent.
//
// One decoder per connection; QuerySample values carry their nested Explain,
// ExplainError and QueryWarning records. Unknown fields are skipped, missing ones
// stay zero, so either side may grow new fields.
//
//   telemetry::RecordDecoder decoder;  // fed with what the link reads
//   while (auto value = decoder.Next(); value && *value) {
//     auto decoded = api::QuerySamplesOf(**value);
//     if (!decoded) return Fail(decoded.error());
//     for (api::QuerySample& s : decoded->samples) queue.TrySend(std::move(s));
//     dropped += decoded->oversized;
//   }
//
//   std::string buf;  // the sniffer's side
//   api::QuerySampleWriter writer(&buf, {});
//   writer.Write(sample);  // the first Write also writes the type definitions
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/query_records.h"
#include "base/error.h"
#include "telemetry/recstream.h"

namespace qm::api {

// The most memory one decoded sample may hold (HeldBytes): a query text as long
// as an item allows with room to spare, or a plan of some thirty thousand values.
inline constexpr std::size_t kMaxSampleBytes = 2 << 20;

// The memory a sample holds, as the limits count it: the struct, the bytes of its
// texts, and 64 bytes for each value of its plan (a value's node and share of its
// container) beside the bytes of the plan's texts and keys.
std::size_t HeldBytes(const QuerySample& s);

struct DecodedSamples {
  std::vector<QuerySample> samples;
  // Samples left out because they would hold more than kMaxSampleBytes. They are
  // measured on the decoded record and never built.
  std::size_t oversized = 0;
};

// The samples a decoded value carries: one QuerySample, a list of them, or none
// for a record of another type. Errors name the field that does not fit.
Result<DecodedSamples> QuerySamplesOf(const telemetry::RecordValue& value);

// Writes the sniffer's side of the stream into a caller-owned buffer: the type
// definitions once, then one value item per Write.
class QuerySampleWriter {
 public:
  struct Options {
    bool UnknownFields = false;  // add fields this agent does not know
    bool Sparse = false;         // leave out every field but Query, Ts and Text
  };
  QuerySampleWriter(std::string* out, Options options);
  void Write(const QuerySample& s);

 private:
  void WriteField(const std::string& name, const QuerySample& s);
  telemetry::RecordEncoder enc_;
  Options options_;
  std::vector<std::string> fields_;
  std::uint64_t sample_id_ = 0, explain_id_ = 0, error_id_ = 0, warning_id_ = 0;
};

}  // namespace qm::api
