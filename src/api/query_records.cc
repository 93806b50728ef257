/*
 * Maps the query, sample and metric records to JSON and back. A record's to_json and from_json
 * pass the same field list to WriteFields and ReadFields, so an entry added to a list takes effect
 * in both directions, and its position sets its place in the output. Records held inside others,
 * such as the points of a series, are converted by their own pair of functions.
 */
#include "api/query_records.h"

#include <tuple>

#include "api/json_fields.h"

namespace qm::api {
namespace {

using internal::Field;
using internal::kAsText;
using internal::kBase64;
using internal::kOmitEmpty;

// With kAsText an Id of 42 is written as "42"; on reading, a JSON number in its place is passed
// over and Id keeps its value.
constexpr std::tuple kQueryFields{
    Field{"id", &Query::Id, kAsText},
    Field{"created", &Query::Created},
    Field{"type", &Query::Type},
    Field{"digest", &Query::Digest},
};

// Without kOmitEmpty, empty strings and zeros are written too. Filtered is a float, so 12.5f gives
// 12.5 and 100.0f gives 100.
constexpr std::tuple kExplainFields{
    Field{"id", &Explain::Id},
    Field{"selectType", &Explain::SelectType},
    Field{"table", &Explain::Table},
    Field{"partitions", &Explain::Partitions},
    Field{"type", &Explain::Type},
    Field{"possibleKeys", &Explain::PossibleKeys},
    Field{"key", &Explain::Key},
    Field{"keyLen", &Explain::KeyLen},
    Field{"ref", &Explain::Ref},
    Field{"rows", &Explain::Rows},
    Field{"filtered", &Explain::Filtered},
    Field{"extra", &Explain::Extra},
};

constexpr std::tuple kExplainErrorFields{
    Field{"code", &ExplainError::Code},
    Field{"message", &ExplainError::Message},
};

constexpr std::tuple kQueryWarningFields{
    Field{"level", &QueryWarning::Level},
    Field{"code", &QueryWarning::Code},
    Field{"message", &QueryWarning::Message},
};

// Query is written as text but Host as a plain number. Warnings lacks kOmitEmpty, so no list gives
// null and an empty list gives [], while a Plan that is absent or holds JSON null drops its key.
// Since an absent key changes nothing on reading, read into a fresh record to avoid keeping old
// values.
constexpr std::tuple kQuerySampleFields{
    Field{"query", &QuerySample::Query, kAsText},
    Field{"db", &QuerySample::Database},
    Field{"user", &QuerySample::User},
    Field{"origin", &QuerySample::Origin},
    Field{"host", &QuerySample::Host},
    Field{"ts", &QuerySample::Ts},
    Field{"latency", &QuerySample::Latency},
    Field{"text", &QuerySample::Text, kBase64},
    Field{"truncated", &QuerySample::Truncated},
    Field{"sampleerror", &QuerySample::SampleError, kOmitEmpty},
    Field{"samplewarnings", &QuerySample::SampleWarnings, kOmitEmpty},
    Field{"explain", &QuerySample::Explain, kOmitEmpty},
    Field{"plan", &QuerySample::Plan, kOmitEmpty},
    Field{"warnings", &QuerySample::Warnings},
    Field{"explainError", &QuerySample::ExplainError, kOmitEmpty},
    Field{"connectionId", &QuerySample::ConnectionId, kOmitEmpty},
};

// Y goes through JsonFloat, so 3.0 is written as 3.
constexpr std::tuple kMetricPointFields{
    Field{"X", &MetricPoint::X},
    Field{"Y", &MetricPoint::Y},
};

constexpr std::tuple kMetricSeriesFields{
    Field{"name", &MetricSeries::Name},
    Field{"startts", &MetricSeries::StartTs},
    Field{"points", &MetricSeries::Points},
};

constexpr std::tuple kHostMetricsFields{
    Field{"host", &HostMetrics::Host},
    Field{"metrics", &HostMetrics::Metrics},
};

}  // namespace

void to_json(Json& j, const Query& v) { internal::WriteFields(j, v, kQueryFields); }
void from_json(const Json& j, Query& v) { internal::ReadFields(j, v, kQueryFields); }

void to_json(Json& j, const Explain& v) { internal::WriteFields(j, v, kExplainFields); }
void from_json(const Json& j, Explain& v) { internal::ReadFields(j, v, kExplainFields); }

void to_json(Json& j, const ExplainError& v) { internal::WriteFields(j, v, kExplainErrorFields); }
void from_json(const Json& j, ExplainError& v) { internal::ReadFields(j, v, kExplainErrorFields); }

void to_json(Json& j, const QueryWarning& v) { internal::WriteFields(j, v, kQueryWarningFields); }
void from_json(const Json& j, QueryWarning& v) { internal::ReadFields(j, v, kQueryWarningFields); }

// The JSON library finds the functions for the nested records by argument type, so they have to
// stay in the records' namespace.
void to_json(Json& j, const QuerySample& v) { internal::WriteFields(j, v, kQuerySampleFields); }
void from_json(const Json& j, QuerySample& v) { internal::ReadFields(j, v, kQuerySampleFields); }

void to_json(Json& j, const MetricPoint& v) { internal::WriteFields(j, v, kMetricPointFields); }
void from_json(const Json& j, MetricPoint& v) { internal::ReadFields(j, v, kMetricPointFields); }

void to_json(Json& j, const MetricSeries& v) { internal::WriteFields(j, v, kMetricSeriesFields); }
void from_json(const Json& j, MetricSeries& v) { internal::ReadFields(j, v, kMetricSeriesFields); }

void to_json(Json& j, const HostMetrics& v) { internal::WriteFields(j, v, kHostMetricsFields); }
void from_json(const Json& j, HostMetrics& v) { internal::ReadFields(j, v, kHostMetricsFields); }

}  // namespace qm::api
