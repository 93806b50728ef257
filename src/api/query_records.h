// Records of queries, query samples and metric series as the service takes them.
// JSON: members in field order, as the field lists of the .cc file give them; rules in
// json_rules.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/json_rules.h"

namespace qm::api {

struct Query {
  uint64_t Id = 0;       // "id", as text
  uint32_t Created = 0;  // "created", Unix seconds
  std::string Type{};      // "type"
  std::string Digest{};    // "digest"

  friend bool operator==(const Query&, const Query&) = default;
};

// One row of an execution plan; every member is always written.
struct Explain {
  int64_t Id = 0;            // "id"
  std::string SelectType{};    // "selectType"
  std::string Table{};         // "table"
  std::string Partitions{};    // "partitions"
  std::string Type{};          // "type"
  std::string PossibleKeys{};  // "possibleKeys"
  std::string Key{};           // "key"
  int64_t KeyLen = 0;        // "keyLen"
  std::string Ref{};           // "ref"
  int64_t Rows = 0;          // "rows"
  float Filtered = 0;        // "filtered"
  std::string Extra{};         // "extra"

  friend bool operator==(const Explain&, const Explain&) = default;
};

struct ExplainError {
  int64_t Code = 0;     // "code"
  std::string Message{};  // "message"

  friend bool operator==(const ExplainError&, const ExplainError&) = default;
};

struct QueryWarning {
  std::string Level{};    // "level"
  int64_t Code = 0;     // "code"
  std::string Message{};  // "message"

  friend bool operator==(const QueryWarning&, const QueryWarning&) = default;
};

struct QuerySample {
  uint64_t Query = 0;      // "query", as text
  std::string Database{};    // "db"
  std::string User{};        // "user"
  std::string Origin{};      // "origin"
  uint64_t Host = 0;       // "host"
  uint32_t Ts = 0;         // "ts", Unix seconds
  double Latency = 0;      // "latency"
  std::string Text{};        // "text": the query's bytes, Base64 in JSON
  bool Truncated = false;  // "truncated"
  std::string SampleError{};      // "sampleerror", omitted when empty
  uint32_t SampleWarnings = 0;  // "samplewarnings", omitted when zero
  std::optional<struct Explain> Explain{};  // "explain", omitted when absent
  std::optional<Json> Plan{};  // "plan": any JSON value, omitted when absent
  std::optional<std::vector<QueryWarning>> Warnings{};  // "warnings", null when none
  std::optional<struct ExplainError> ExplainError{};    // "explainError", omitted when absent
  std::string ConnectionId{};  // "connectionId", omitted when empty

  // A plan can be asked for only for a complete text that sampled without error.
  bool CanExplain() const { return !Truncated && SampleError.empty(); }

  friend bool operator==(const QuerySample&, const QuerySample&) = default;
};

struct MetricPoint {
  uint32_t X = 0;  // "X"
  double Y = 0;    // "Y"

  friend bool operator==(const MetricPoint&, const MetricPoint&) = default;
};

struct MetricSeries {
  std::string Name{};                                // "name"
  uint32_t StartTs = 0;                            // "startts": first point, Unix seconds
  std::optional<std::vector<MetricPoint>> Points{};  // "points", null when none

  friend bool operator==(const MetricSeries&, const MetricSeries&) = default;
};

struct HostMetrics {
  uint64_t Host = 0;                                  // "host"
  std::optional<std::vector<MetricSeries>> Metrics{};  // "metrics", null when none

  friend bool operator==(const HostMetrics&, const HostMetrics&) = default;
};

// A search for samples; only ever sent as query parameters.
struct SampleFilter {
  uint64_t Query = 0;
  std::vector<uint64_t> Hosts{};
  uint64_t From = 0;
  uint64_t Until = 0;
  bool NestText = false;
  uint64_t Limit = 0;  // 0: no limit sent
};

void to_json(Json& j, const Query& v);
void from_json(const Json& j, Query& v);
void to_json(Json& j, const Explain& v);
void from_json(const Json& j, Explain& v);
void to_json(Json& j, const ExplainError& v);
void from_json(const Json& j, ExplainError& v);
void to_json(Json& j, const QueryWarning& v);
void from_json(const Json& j, QueryWarning& v);
void to_json(Json& j, const QuerySample& v);
void from_json(const Json& j, QuerySample& v);
void to_json(Json& j, const MetricPoint& v);
void from_json(const Json& j, MetricPoint& v);
void to_json(Json& j, const MetricSeries& v);
void from_json(const Json& j, MetricSeries& v);
void to_json(Json& j, const HostMetrics& v);
void from_json(const Json& j, HostMetrics& v);

}  // namespace qm::api
