#include "api/query_records.h"

namespace qm::api {

using internal::AsText;
using internal::JsonFloat;
using internal::Read;

void to_json(Json& j, const Query& v) {
  j = Json::object();
  j["id"] = AsText(v.Id);
  j["created"] = v.Created;
  j["type"] = v.Type;
  j["digest"] = v.Digest;
}

void from_json(const Json& j, Query& v) {
  internal::ReadText(j, "id", v.Id);
  Read(j, "created", v.Created);
  Read(j, "type", v.Type);
  Read(j, "digest", v.Digest);
}

void to_json(Json& j, const Explain& v) {
  j = Json::object();
  j["id"] = v.Id;
  j["selectType"] = v.SelectType;
  j["table"] = v.Table;
  j["partitions"] = v.Partitions;
  j["type"] = v.Type;
  j["possibleKeys"] = v.PossibleKeys;
  j["key"] = v.Key;
  j["keyLen"] = v.KeyLen;
  j["ref"] = v.Ref;
  j["rows"] = v.Rows;
  j["filtered"] = internal::JsonFloat32(v.Filtered);
  j["extra"] = v.Extra;
}

void from_json(const Json& j, Explain& v) {
  Read(j, "id", v.Id);
  Read(j, "selectType", v.SelectType);
  Read(j, "table", v.Table);
  Read(j, "partitions", v.Partitions);
  Read(j, "type", v.Type);
  Read(j, "possibleKeys", v.PossibleKeys);
  Read(j, "key", v.Key);
  Read(j, "keyLen", v.KeyLen);
  Read(j, "ref", v.Ref);
  Read(j, "rows", v.Rows);
  Read(j, "filtered", v.Filtered);
  Read(j, "extra", v.Extra);
}

void to_json(Json& j, const ExplainError& v) {
  j = Json::object();
  j["code"] = v.Code;
  j["message"] = v.Message;
}

void from_json(const Json& j, ExplainError& v) {
  Read(j, "code", v.Code);
  Read(j, "message", v.Message);
}

void to_json(Json& j, const QueryWarning& v) {
  j = Json::object();
  j["level"] = v.Level;
  j["code"] = v.Code;
  j["message"] = v.Message;
}

void from_json(const Json& j, QueryWarning& v) {
  Read(j, "level", v.Level);
  Read(j, "code", v.Code);
  Read(j, "message", v.Message);
}

void to_json(Json& j, const QuerySample& v) {
  j = Json::object();
  j["query"] = AsText(v.Query);
  j["db"] = v.Database;
  j["user"] = v.User;
  j["origin"] = v.Origin;
  j["host"] = v.Host;
  j["ts"] = v.Ts;
  j["latency"] = JsonFloat(v.Latency);
  j["text"] = Base64Encode(v.Text);
  j["truncated"] = v.Truncated;
  if (!v.SampleError.empty()) j["sampleerror"] = v.SampleError;
  if (v.SampleWarnings != 0) j["samplewarnings"] = v.SampleWarnings;
  if (v.Explain) j["explain"] = *v.Explain;
  if (v.Plan && !v.Plan->is_null()) j["plan"] = *v.Plan;
  j["warnings"] = internal::ListOrNull(v.Warnings);
  if (v.ExplainError) j["explainError"] = *v.ExplainError;
  if (!v.ConnectionId.empty()) j["connectionId"] = v.ConnectionId;
}

void from_json(const Json& j, QuerySample& v) {
  internal::ReadText(j, "query", v.Query);
  Read(j, "db", v.Database);
  Read(j, "user", v.User);
  Read(j, "origin", v.Origin);
  Read(j, "host", v.Host);
  Read(j, "ts", v.Ts);
  Read(j, "latency", v.Latency);
  internal::ReadBytes(j, "text", v.Text);
  Read(j, "truncated", v.Truncated);
  Read(j, "sampleerror", v.SampleError);
  Read(j, "samplewarnings", v.SampleWarnings);
  Read(j, "explain", v.Explain);
  if (j.is_object()) {
    if (auto it = j.find("plan"); it != j.end()) {
      if (it->is_null()) {
        v.Plan.reset();
      } else {
        v.Plan = *it;
      }
    }
  }
  Read(j, "warnings", v.Warnings);
  Read(j, "explainError", v.ExplainError);
  Read(j, "connectionId", v.ConnectionId);
}

void to_json(Json& j, const MetricPoint& v) {
  j = Json::object();
  j["X"] = v.X;
  j["Y"] = JsonFloat(v.Y);
}

void from_json(const Json& j, MetricPoint& v) {
  Read(j, "X", v.X);
  Read(j, "Y", v.Y);
}

void to_json(Json& j, const MetricSeries& v) {
  j = Json::object();
  j["name"] = v.Name;
  j["startts"] = v.StartTs;
  j["points"] = internal::ListOrNull(v.Points);
}

void from_json(const Json& j, MetricSeries& v) {
  Read(j, "name", v.Name);
  Read(j, "startts", v.StartTs);
  Read(j, "points", v.Points);
}

void to_json(Json& j, const HostMetrics& v) {
  j = Json::object();
  j["host"] = v.Host;
  j["metrics"] = internal::ListOrNull(v.Metrics);
}

void from_json(const Json& j, HostMetrics& v) {
  Read(j, "host", v.Host);
  Read(j, "metrics", v.Metrics);
}

}  // namespace qm::api
